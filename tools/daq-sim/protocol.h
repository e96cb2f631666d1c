// Wire format of the acquisition device as the simulator speaks it: request
// frames in, reply/probe/data packets out. Pure functions over bytes and
// texts, so the tests check them without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace daq_sim {

using bytes = std::vector<uint8_t>;

constexpr uint16_t kCommandPort = 25555;
constexpr uint16_t kDefaultDataPort = 25556;
constexpr size_t kFrameSize = 392;
constexpr size_t kBlocksPerFrame = 6;
constexpr size_t kWordsPerBlock = 16;
constexpr unsigned kChannels = 12;

constexpr uint8_t kRequestMarker = 0xFB;
constexpr uint8_t kKeepAliveAnswerMarker = 0xFE;
constexpr uint8_t kKindReply = 0xFC;
constexpr uint8_t kKindProbe = 0xFD;
constexpr uint8_t kKindData = 1;
constexpr uint8_t kKindRunStart = 3;

// Longest request envelope accepted; the library never sends more than 511.
constexpr size_t kMaxEnvelope = 4096;

// 7-byte packet header: AF BF CF DF, kind, 16-bit big-endian length/count.
bytes packet_header(uint8_t kind, uint16_t length);
// Header of kind 0xFC with the text's length, then the text (at most 65535 bytes).
bytes reply_packet(std::string_view text);
// {"code":C,"type":T}, or {"code":C,"type":T,"value":V}.
std::string reply_text(int code, int type, std::optional<int32_t> value = std::nullopt);
// The same, padded with a further member so that it is `length` bytes long.
std::string oversized_reply_text(int code, int type, size_t length);
// Header of kind 0xFD, then the probe byte 0xFF.
bytes keep_alive_probe();

// One event in the command stream from the client.
struct CommandEvent {
    enum class Kind { Request, KeepAliveAnswer, StrayBytes, Oversized } kind;
    std::string envelope; // Request: the text after the 3-byte frame head
    size_t count = 0;     // StrayBytes: bytes skipped; Oversized: the announced length
};

// Splits the command stream into request frames (FB, 16-bit length, text) and
// keep-alive answers (FE 00 01 FF). Bytes that start neither are reported as
// stray and skipped up to the next FB or FE. Feed bytes as they come.
class CommandStreamParser {
  public:
    void feed(const uint8_t *data, size_t n);
    // The next complete event, if any. After an Oversized event the stream
    // cannot be followed any more; the caller drops the client.
    std::optional<CommandEvent> next();
    size_t buffered() const { return buffer_.size() - start_; }

  private:
    bytes buffer_;
    size_t start_ = 0;
};

// {"type":T,"params":P}, exactly as the library formats it (no blanks).
struct Envelope {
    int type = 0;
    std::string params;
};
std::optional<Envelope> parse_envelope(std::string_view text);

// {"username":"U","password":"P"}: two JSON strings, in this order, no blanks.
struct Credentials {
    std::string username;
    std::string password;
};
std::optional<Credentials> parse_login_params(std::string_view text);

// Parameter text template of a configuration command (types 2 to 14), or
// nullptr for any other type.
const char *command_template(int type);
// Short name for log lines ("sample config"), "unknown" for other types.
const char *command_name(int type);

// Matches text against a template with %d (a signed 32-bit decimal without
// leading zeros or plus sign) and %f (a decimal with exactly six digits after
// the point). Every other template character must match exactly. Gives the
// values in order (for %d the integer as a double), or nothing on a mismatch.
std::optional<std::vector<double>> match_template(std::string_view tmpl, std::string_view text);

// Channel code bits of channel c (0..11) in a sample word.
uint32_t channel_code(unsigned channel);
// A sample word: channel code, bits 31 and 29 clear, the value's low 24 bits.
uint32_t sample_word(unsigned channel, int32_t value);
// A word that carries no sample (bit 29 set), channel code 0: fills unused blocks.
constexpr uint32_t kPaddingWord = 0x20000000u;

// Writes one 392-byte frame: head words big-endian, sample words little-endian.
void encode_frame(uint8_t *out, uint32_t head0, uint32_t head1,
                  const uint32_t (&words)[kBlocksPerFrame][kWordsPerBlock]);

} // namespace daq_sim
