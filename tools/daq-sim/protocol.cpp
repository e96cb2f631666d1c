// Wire format of the acquisition device: packets out, request frames in.
#include "protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "daq_sdk.h"

namespace daq_sim {

static_assert(kFrameSize == DAQ_FRAME_SIZE, "frame size differs from the library's");
static_assert(kCommandPort == DAQ_CMD_PORT, "command port differs from the library's");
static_assert(kChannels == DAQ_CHANNELS, "channel count differs from the library's");
static_assert(kWordsPerBlock == DAQ_SAMPLES_PER_RECORD, "block size differs from the library's");

bytes packet_header(uint8_t kind, uint16_t length) {
    return {0xAF, 0xBF, 0xCF, 0xDF, kind, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
}

bytes reply_packet(std::string_view text) {
    size_t n = text.size() > 0xFFFF ? 0xFFFF : text.size();
    bytes out = packet_header(kKindReply, static_cast<uint16_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::string reply_text(int code, int type, std::optional<int32_t> value) {
    std::string text = "{\"code\":" + std::to_string(code) + ",\"type\":" + std::to_string(type);
    if (value) text += ",\"value\":" + std::to_string(*value);
    return text + "}";
}

std::string oversized_reply_text(int code, int type, size_t length) {
    std::string head = "{\"code\":" + std::to_string(code) + ",\"type\":" + std::to_string(type) + ",\"pad\":\"";
    std::string tail = "\"}";
    size_t fill = length > head.size() + tail.size() ? length - head.size() - tail.size() : 0;
    return head + std::string(fill, 'x') + tail;
}

bytes keep_alive_probe() {
    bytes out = packet_header(kKindProbe, 1);
    out.push_back(0xFF);
    return out;
}

void CommandStreamParser::feed(const uint8_t *data, size_t n) {
    // Drop what has been consumed before the buffer grows.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 4096) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + n);
}

std::optional<CommandEvent> CommandStreamParser::next() {
    size_t avail = buffer_.size() - start_;
    if (avail == 0) return std::nullopt;
    const uint8_t *p = buffer_.data() + start_;
    if (p[0] == kRequestMarker) {
        if (avail < 3) return std::nullopt;
        size_t len = (size_t(p[1]) << 8) | p[2];
        if (len > kMaxEnvelope) {
            start_ = buffer_.size();
            return CommandEvent{CommandEvent::Kind::Oversized, {}, len};
        }
        if (avail < 3 + len) return std::nullopt;
        CommandEvent ev{CommandEvent::Kind::Request, std::string(reinterpret_cast<const char *>(p + 3), len), 0};
        start_ += 3 + len;
        return ev;
    }
    if (p[0] == kKeepAliveAnswerMarker) {
        if (avail < 4) return std::nullopt;
        if (p[1] == 0x00 && p[2] == 0x01 && p[3] == 0xFF) {
            start_ += 4;
            return CommandEvent{CommandEvent::Kind::KeepAliveAnswer, {}, 0};
        }
    }
    // Not the start of anything we know: skip to the next candidate marker.
    size_t skip = 1;
    while (skip < avail && p[skip] != kRequestMarker && p[skip] != kKeepAliveAnswerMarker) ++skip;
    start_ += skip;
    return CommandEvent{CommandEvent::Kind::StrayBytes, {}, skip};
}

namespace {

// Plain signed decimal: optional minus, then 0 or a digit string without a
// leading zero. Advances pos past it.
bool take_integer(std::string_view text, size_t &pos, long long &value) {
    size_t p = pos;
    bool negative = false;
    if (p < text.size() && text[p] == '-') {
        negative = true;
        ++p;
    }
    size_t digits_start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    size_t digits = p - digits_start;
    if (digits == 0 || digits > 10) return false;
    if (digits > 1 && text[digits_start] == '0') return false;
    long long v = 0;
    for (size_t i = digits_start; i < p; ++i) v = v * 10 + (text[i] - '0');
    if (negative) {
        if (v == 0) return false; // "-0" is never printed
        v = -v;
    }
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    value = v;
    pos = p;
    return true;
}

// Fixed-point decimal with exactly six digits after the point.
bool take_fixed(std::string_view text, size_t &pos, double &value) {
    size_t p = pos;
    if (p < text.size() && text[p] == '-') ++p;
    size_t int_start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    size_t int_digits = p - int_start;
    if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) return false;
    if (p >= text.size() || text[p] != '.') return false;
    ++p;
    size_t frac_start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    if (p - frac_start != 6) return false;
    std::string number(text.substr(pos, p - pos));
    errno = 0;
    value = std::strtod(number.c_str(), nullptr);
    if (errno != 0) return false;
    pos = p;
    return true;
}

void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool take_hex4(std::string_view text, size_t &pos, uint32_t &value) {
    if (pos + 4 > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < 4; ++i) {
        char c = text[pos + i];
        value <<= 4;
        if (c >= '0' && c <= '9') value |= uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') value |= uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= uint32_t(c - 'A' + 10);
        else return false;
    }
    pos += 4;
    return true;
}

// A JSON string starting at pos (at its opening quote), decoded.
bool take_json_string(std::string_view text, size_t &pos, std::string &out) {
    size_t p = pos;
    if (p >= text.size() || text[p] != '"') return false;
    ++p;
    out.clear();
    while (p < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[p]);
        if (c == '"') {
            pos = p + 1;
            return true;
        }
        if (c < 0x20) return false; // control characters must be escaped
        if (c != '\\') {
            out += static_cast<char>(c);
            ++p;
            continue;
        }
        if (++p >= text.size()) return false;
        char e = text[p++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            uint32_t cp = 0;
            if (!take_hex4(text, p, cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                uint32_t low = 0;
                if (p + 2 > text.size() || text[p] != '\\' || text[p + 1] != 'u') return false;
                p += 2;
                if (!take_hex4(text, p, low) || low < 0xDC00 || low > 0xDFFF) return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return false;
            }
            append_utf8(out, cp);
            break;
        }
        default: return false;
        }
    }
    return false;
}

bool take_literal(std::string_view text, size_t &pos, std::string_view literal) {
    if (text.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

} // namespace

std::optional<Envelope> parse_envelope(std::string_view text) {
    size_t pos = 0;
    long long type = 0;
    if (!take_literal(text, pos, "{\"type\":") || !take_integer(text, pos, type) ||
        !take_literal(text, pos, ",\"params\":"))
        return std::nullopt;
    if (text.size() < pos + 1 || text.back() != '}') return std::nullopt;
    Envelope env;
    env.type = static_cast<int>(type);
    env.params = std::string(text.substr(pos, text.size() - 1 - pos));
    return env;
}

std::optional<Credentials> parse_login_params(std::string_view text) {
    size_t pos = 0;
    Credentials c;
    if (!take_literal(text, pos, "{\"username\":") || !take_json_string(text, pos, c.username) ||
        !take_literal(text, pos, ",\"password\":") || !take_json_string(text, pos, c.password) ||
        !take_literal(text, pos, "}") || pos != text.size())
        return std::nullopt;
    return c;
}

const char *command_template(int type) {
    switch (type) {
    case 2: return "{\"buffer\":%f,\"mode\":%d}";
    case 3: return "{\"buffer\":%f}";
    case 4: return "{\"channel_num\":%d,\"mode\":%d}";
    case 5: return "{\"daq_status\":%d}";
    case 6: return "{\"channel_num\":%d,\"switch\":%d}";
    case 7: return "{\"channel_num\":%d,\"iepe\":%d,\"coupling\":%d,\"voltage_current\":%d}";
    case 8: return "{\"channel_num\":%d,\"voltage_current\":%d}";
    case 9: return "{\"sample_A\":%d,\"sample_B\":%d}";
    case 10: return "{\"io_port\":%d,\"io_value\":%d}";
    case 11: return "{\"io_port\":%d,\"io_value\":%d}";
    case 12: return "{\"io_port\":%d}";
    case 13: return "{\"trigger_value\":%d}";
    case 14: return "{\"trigger_io\":%d, \"active_value\":%d}";
    default: return nullptr;
    }
}

const char *command_name(int type) {
    switch (type) {
    case 1: return "login";
    case 2: return "basic config";
    case 3: return "buffer config";
    case 4: return "sample config";
    case 5: return "power config";
    case 6: return "channel enable";
    case 7: return "IEPE/coupling config";
    case 8: return "voltage/current config";
    case 9: return "mode config";
    case 10: return "I/O config";
    case 11: return "I/O set";
    case 12: return "I/O get";
    case 13: return "FPGA trigger";
    case 14: return "trigger I/O set";
    default: return "unknown";
    }
}

std::optional<std::vector<double>> match_template(std::string_view tmpl, std::string_view text) {
    std::vector<double> values;
    size_t t = 0, pos = 0;
    while (t < tmpl.size()) {
        if (tmpl[t] == '%' && t + 1 < tmpl.size() && tmpl[t + 1] == 'd') {
            long long v = 0;
            if (!take_integer(text, pos, v)) return std::nullopt;
            values.push_back(static_cast<double>(v));
            t += 2;
        } else if (tmpl[t] == '%' && t + 1 < tmpl.size() && tmpl[t + 1] == 'f') {
            double v = 0;
            if (!take_fixed(text, pos, v)) return std::nullopt;
            values.push_back(v);
            t += 2;
        } else {
            if (pos >= text.size() || text[pos] != tmpl[t]) return std::nullopt;
            ++pos;
            ++t;
        }
    }
    if (pos != text.size()) return std::nullopt;
    return values;
}

uint32_t channel_code(unsigned channel) {
    uint32_t code = channel < 6 ? channel : 0x10 + (channel - 6);
    return code << 24;
}

uint32_t sample_word(unsigned channel, int32_t value) {
    return channel_code(channel) | (static_cast<uint32_t>(value) & 0x00FFFFFFu);
}

void encode_frame(uint8_t *out, uint32_t head0, uint32_t head1,
                  const uint32_t (&words)[kBlocksPerFrame][kWordsPerBlock]) {
    auto be = [&out](uint32_t w) {
        *out++ = static_cast<uint8_t>(w >> 24);
        *out++ = static_cast<uint8_t>(w >> 16);
        *out++ = static_cast<uint8_t>(w >> 8);
        *out++ = static_cast<uint8_t>(w);
    };
    be(head0);
    be(head1);
    for (const auto &block : words)
        for (uint32_t w : block) {
            *out++ = static_cast<uint8_t>(w);
            *out++ = static_cast<uint8_t>(w >> 8);
            *out++ = static_cast<uint8_t>(w >> 16);
            *out++ = static_cast<uint8_t>(w >> 24);
        }
}

} // namespace daq_sim
