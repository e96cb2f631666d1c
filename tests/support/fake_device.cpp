// The scriptable fake device (see fake_device.h).
#include "fake_device.h"

#include <cstring>
#include <stdexcept>

#include "test_socket.h"

namespace daq_test {

using clock_type = std::chrono::steady_clock;

// One connection slot with its listener and thread; the device has one for commands and one for
// data. send_mu guards fd, state_mu guards the counters and received, and the command link's
// state_mu also guards the device's scripts, requests, parse buffer and pending replies. No method
// holds both mutexes at once, so they have no lock order to keep.
struct FakeDevice::Link {
    bool is_cmd = false;
    bool listening = false;
    test_socket listen_fd = NO_TEST_SOCKET;
    test_socket wake_rd = NO_TEST_SOCKET; // a local stream pair: a byte on it wakes the link thread
    test_socket wake_wr = NO_TEST_SOCKET;
    std::thread thread;
    std::atomic<std::thread::id> owner{}; // the link thread's id, set as it starts

    // The connected socket. Written only by the link's thread, always under
    // send_mu, so a sender holding send_mu sees a descriptor that stays open.
    std::mutex send_mu;
    test_socket fd = NO_TEST_SOCKET;
    // Polled by the link thread and by a send in progress, so a close can break off a send to a
    // peer that does not read.
    std::atomic<bool> close_requested{false};

    mutable std::mutex state_mu;
    std::condition_variable cv;
    bool connected = false;
    int accepts = 0;
    // Only rises, so close_link can recognise the end it asked for even if a new connection has
    // already been accepted.
    int ends = 0;
    int peer_closes = 0;
    // Raw bytes over all connections of this link; a reconnect does not clear them.
    bytes received;

    // The byte stays in the pair until it is drained, so a wake-up sent just before the thread
    // starts waiting is not lost.
    void wake() const {
        if (wake_wr != NO_TEST_SOCKET) {
            char c = 1;
            send_now(wake_wr, &c, 1); // a full pair already wakes the thread
        }
    }
    // Empties the pair completely, so many wake-ups count as one; a leftover byte would make the
    // next wait return at once.
    void drain_wake() const {
        char buffer[64];
        while (receive_now(wake_rd, buffer, sizeof buffer) > 0) {
        }
    }
};

namespace {

// Matches text instead of parsing JSON, so type must be the first key, without spaces. The frame
// needs at least its 3 header bytes, which on_cmd_bytes ensures.
RequestFrame make_request(bytes frame) {
    RequestFrame r;
    // The envelope is copied before the frame is moved away on the next line.
    r.envelope.assign(frame.begin() + 3, frame.end());
    r.frame = std::move(frame);
    const std::string &env = r.envelope;
    static const std::string type_prefix = "{\"type\":";
    if (env.compare(0, type_prefix.size(), type_prefix) == 0) {
        size_t i = type_prefix.size();
        bool negative = i < env.size() && env[i] == '-';
        if (negative) ++i;
        size_t start = i;
        // At most nine digits are read, so value stays within 999999999 and fits an int.
        long value = 0;
        while (i < env.size() && env[i] >= '0' && env[i] <= '9' && i - start < 9) value = value * 10 + (env[i++] - '0');
        // Without a digit, type keeps its initial value.
        if (i > start) r.type = static_cast<int>(negative ? -value : value);
    }
    static const std::string params_key = ",\"params\":";
    size_t p = env.find(params_key);
    if (p != std::string::npos && !env.empty() && env.back() == '}') {
        // Takes everything up to the envelope's closing brace, so params has to be the last key:
        // {"type":7,"params":{"a":1}} yields {"a":1}.
        size_t begin = p + params_key.size();
        r.params = env.substr(begin, env.size() - 1 - begin);
    }
    return r;
}

} // namespace

// The command port is fixed, so devices are kept apart by loopback address; the data port is
// whatever the system hands out. Sockets and wake pairs exist before the first thread starts,
// because run_link uses them at once.
FakeDevice::FakeDevice(FakeDeviceOptions options) : cmd_(new Link), data_(new Link) {
    cmd_->is_cmd = true;
    cmd_->listening = options.cmd_listening;
    data_->listening = options.data_listening;

    for (uint32_t attempt = 0; attempt < 64; ++attempt) {
        std::string host = unique_loopback_address(attempt);
        socket_failure failure;
        const test_socket cmd_fd = bind_tcp(host, DAQ_CMD_PORT, options.cmd_listening, &failure);
        // Accepted connections take the listener's buffer size.
        if (cmd_fd != NO_TEST_SOCKET && options.cmd_receive_buffer > 0)
            set_receive_buffer_size(cmd_fd, options.cmd_receive_buffer);
        if (cmd_fd == NO_TEST_SOCKET) {
            // Only an occupied port moves on to the next address; other failures would most likely
            // repeat, so they are thrown.
            if (failure == socket_failure::ADDRESS_IN_USE) continue;
            throw std::runtime_error("fake device: cannot bind command port: " + last_socket_error());
        }
        const test_socket data_fd = bind_tcp(host, 0, options.data_listening, &failure);
        if (data_fd == NO_TEST_SOCKET) {
            // Read before the close below, which could replace the last socket error.
            const std::string error = last_socket_error();
            close_socket(cmd_fd);
            if (failure == socket_failure::ADDRESS_IN_USE) continue;
            throw std::runtime_error("fake device: cannot bind data port: " + error);
        }
        // Set only once both ports are bound, so an empty host_ after the loop means that no
        // attempt succeeded.
        host_ = host;
        data_port_ = bound_port(data_fd);
        cmd_->listen_fd = cmd_fd;
        data_->listen_fd = data_fd;
        break;
    }
    if (host_.empty()) throw std::runtime_error("fake device: no free loopback address");

    for (Link *link : {cmd_.get(), data_.get()}) {
        test_socket pair[2];
        if (!socket_pair(pair)) throw std::runtime_error("fake device: no wake pair: " + last_socket_error());
        link->wake_rd = pair[0];
        link->wake_wr = pair[1];
    }
    for (Link *link : {cmd_.get(), data_.get()}) {
        // A link that does not listen gets no thread: it never becomes connected, and waits on it
        // run into their timeout.
        if (link->listening) link->thread = std::thread([this, link] { run_link(*link); });
    }
}

FakeDevice::~FakeDevice() {
    // Set before the wake-ups, so that a woken thread finds it and leaves its loop.
    stopping_.store(true);
    for (Link *link : {cmd_.get(), data_.get()}) {
        link->wake();
        {
            // Notifying under state_mu keeps a waiter in close_link from missing it between
            // testing stopping_ and going to sleep.
            std::lock_guard<std::mutex> lock(link->state_mu);
            link->cv.notify_all();
        }
    }
    for (Link *link : {cmd_.get(), data_.get()}) {
        // Join before closing: the thread may be using these sockets until it ends.
        if (link->thread.joinable()) link->thread.join();
        for (test_socket socket : {link->fd, link->listen_fd, link->wake_rd, link->wake_wr})
            if (socket != NO_TEST_SOCKET) close_socket(socket);
    }
}

// Serves one connection at a time; a second peer waits in the listen backlog until the first has
// ended. Each round waits for the socket or a wake-up, then handles a close request, then incoming
// bytes, then delayed replies. Waits last at most 50 ms, so stopping_ is looked at regularly.
void FakeDevice::run_link(Link &link) {
    link.owner.store(std::this_thread::get_id());
    uint8_t buffer[65536];
    while (!stopping_.load()) {
        if (link.fd == NO_TEST_SOCKET) {
            // The result is a bit mask: 1 for the first socket, 2 for the second.
            const int r = wait_readable(link.listen_fd, link.wake_rd, 50);
            if (r > 0 && (r & 2)) link.drain_wake();
            if (stopping_.load()) break;
            if (r <= 0 || !(r & 1)) continue;
            const test_socket c = accept_tcp(link.listen_fd);
            if (c == NO_TEST_SOCKET) continue;
            {
                std::lock_guard<std::mutex> lock(link.send_mu);
                link.fd = c;
            }
            std::lock_guard<std::mutex> lock(link.state_mu);
            // A half-received frame or a delayed reply from the previous connection must not leak
            // into this one. The recorded requests are kept.
            if (link.is_cmd) {
                parse_buffer_.clear();
                pending_.clear();
            }
            // Set after fd, so a test that has waited for the connection can send right away.
            link.connected = true;
            ++link.accepts;
            link.cv.notify_all();
            continue;
        }

        int timeout_ms = 50;
        if (link.is_cmd) {
            std::lock_guard<std::mutex> lock(link.state_mu);
            if (!pending_.empty()) {
                // The cast drops fractions, so 1 ms is added: 3.7 ms becomes 3, then 4, and the
                // thread does not spin just before the reply is due. An overdue reply gives 0, one
                // due in 400 ms gives 50.
                auto wait = std::chrono::duration_cast<milliseconds>(pending_.begin()->first - clock_type::now()).count();
                timeout_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait + 1, 50)));
            }
        }
        // While the command connection is not read, only the wake-up is waited for.
        const bool reading = !link.is_cmd || cmd_reading_.load();
        // With reading off, unread bytes pile up in the socket and a close by the peer goes
        // unnoticed too. The lone wake-up socket reports bit 1, mapped to 2 to fit the mask used
        // below.
        const int r = reading ? wait_readable(link.fd, link.wake_rd, timeout_ms)
                              : (wait_readable(link.wake_rd, NO_TEST_SOCKET, timeout_ms) > 0 ? 2 : 0);
        if (r > 0 && (r & 2)) link.drain_wake();
        if (stopping_.load()) break;
        if (link.close_requested.load()) {
            end_connection(link, false);
            continue;
        }
        if (r > 0 && (r & 1)) {
            const long n = receive_now(link.fd, buffer, sizeof buffer);
            if (n == NOT_NOW) continue;
            // An orderly close (0) and a socket error both count as ended by the peer.
            if (n <= 0) {
                end_connection(link, true);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(link.state_mu);
                link.received.insert(link.received.end(), buffer, buffer + n);
                link.cv.notify_all();
            }
            // Called after state_mu is released, since on_cmd_bytes locks it again and std::mutex
            // is not recursive.
            if (link.is_cmd) on_cmd_bytes(buffer, static_cast<size_t>(n));
        }
        // fd is tested again because a responder run by on_cmd_bytes may have closed this
        // connection.
        if (link.is_cmd && link.fd != NO_TEST_SOCKET) {
            // Due replies are taken out under the lock but sent without it: a send can block on a
            // slow peer, and the status calls would then block as well.
            std::vector<bytes> due;
            {
                std::lock_guard<std::mutex> lock(link.state_mu);
                auto now = clock_type::now();
                while (!pending_.empty() && pending_.begin()->first <= now) {
                    due.push_back(std::move(pending_.begin()->second));
                    pending_.erase(pending_.begin());
                }
            }
            for (const bytes &b : due) send_on(link, b);
        }
    }
}

// Runs only on the link's own thread, from run_link or from close_link called in a responder. A
// link that is already closed returns early, so one connection raises ends once.
void FakeDevice::end_connection(Link &link, bool by_peer) {
    {
        std::lock_guard<std::mutex> lock(link.send_mu);
        if (link.fd == NO_TEST_SOCKET) return;
        shutdown_both(link.fd);
        close_socket(link.fd);
        link.fd = NO_TEST_SOCKET;
    }
    std::lock_guard<std::mutex> lock(link.state_mu);
    if (link.is_cmd) pending_.clear();
    link.connected = false;
    ++link.ends;
    if (by_peer) ++link.peer_closes;
    // Cleared in the same locked section that raises ends. If the peer closes just as close_link
    // asks for it, that end satisfies the waiter and no stale request hits the next connection.
    link.close_requested.store(false);
    link.cv.notify_all();
}

// Holds send_mu for the whole buffer, so packets from the test and from the link thread do not
// mix. True means that the socket took every byte, not that the peer read them; after false, a
// part may already have gone out.
bool FakeDevice::send_on(Link &link, const bytes &data) {
    std::lock_guard<std::mutex> lock(link.send_mu);
    if (link.fd == NO_TEST_SOCKET) return false;
    size_t offset = 0;
    while (offset < data.size()) {
        // Checked at least every 20 ms or so. end_connection needs send_mu, so without this a peer
        // that does not read would block a close for good.
        if (stopping_.load() || link.close_requested.load()) return false;
        const int r = wait_writable(link.fd, 20);
        if (r < 0) return false;
        if (r == 0) continue;
        const long n = send_now(link.fd, data.data() + offset, data.size() - offset);
        if (n == NOT_NOW) continue;
        if (n < 0) return false;
        offset += static_cast<size_t>(n);
    }
    return true;
}

void FakeDevice::close_link(Link &link) {
    // Waiting below would hang on this thread, since it is the one that raises ends.
    if (std::this_thread::get_id() == link.owner.load()) {
        end_connection(link, false); // from a responder on the link's own thread
        return;
    }
    std::unique_lock<std::mutex> lock(link.state_mu);
    if (!link.connected) return;
    // With 2 ends so far it waits for the third. Waiting for connected to turn false could miss
    // the moment if a peer reconnects quickly.
    int target = link.ends + 1;
    link.close_requested.store(true);
    link.wake();
    link.cv.wait(lock, [&] { return link.ends >= target || stopping_.load(); });
}

// Splits the stream into request frames (0xFB, two length bytes, envelope) and keep-alive answers.
// What is incomplete stays in parse_buffer_ for the next call, so frames may arrive in pieces of
// any size.
void FakeDevice::on_cmd_bytes(const uint8_t *data, size_t n) {
    static const uint8_t answer[4] = {0xFE, 0x00, 0x01, 0xFF};
    std::vector<RequestFrame> complete;
    {
        std::lock_guard<std::mutex> lock(cmd_->state_mu);
        parse_buffer_.insert(parse_buffer_.end(), data, data + n);
        size_t pos = 0;
        while (pos < parse_buffer_.size()) {
            size_t left = parse_buffer_.size() - pos;
            uint8_t first = parse_buffer_[pos];
            if (first == 0xFB) {
                if (left < 3) break;
                // High byte first: 0x01 0x2C is 300, and the frame takes 303 bytes with its
                // header.
                size_t length = (size_t{parse_buffer_[pos + 1]} << 8) | parse_buffer_[pos + 2];
                if (left < 3 + length) break;
                bytes frame(parse_buffer_.begin() + static_cast<long>(pos),
                            parse_buffer_.begin() + static_cast<long>(pos + 3 + length));
                RequestFrame request = make_request(std::move(frame));
                // One copy is recorded for the test, the other is answered after the lock is
                // released.
                requests_.push_back(request);
                complete.push_back(std::move(request));
                pos += 3 + length;
            } else if (first == 0xFE) {
                // Compares as much as has arrived: FE 00 waits for more, while FE 05 counts FE as
                // stray and parsing resumes at 05.
                size_t have = std::min<size_t>(left, 4);
                if (std::memcmp(&parse_buffer_[pos], answer, have) != 0) {
                    ++stray_bytes_;
                    ++pos;
                } else if (have < 4) {
                    break;
                } else {
                    ++keep_alive_answers_;
                    pos += 4;
                }
            } else {
                ++stray_bytes_;
                ++pos;
            }
        }
        // pos now marks the first byte of an unfinished frame, or the end of the buffer.
        parse_buffer_.erase(parse_buffer_.begin(), parse_buffer_.begin() + static_cast<long>(pos));
        cmd_->cv.notify_all();
    }
    // Answered in order of arrival and without the lock, which handle_request and responders need
    // for themselves.
    for (const RequestFrame &request : complete) handle_request(request);
}

void FakeDevice::handle_request(const RequestFrame &request) {
    // Working on a copy lets a test replace the script while this request is being answered.
    Script script;
    {
        std::lock_guard<std::mutex> lock(cmd_->state_mu);
        // The request has been recorded by now, so a stalled device still shows it in requests().
        if (stalled_) return;
        auto it = scripts_.find(request.type);
        if (it != scripts_.end()) script = it->second;
    }
    bytes out;
    switch (script.mode) {
    case Script::Mode::Default:
        out = reply_packet("{\"code\":200,\"type\":" + std::to_string(request.type) + "}");
        break;
    case Script::Mode::Text:
        out = reply_packet(std::string(script.payload.begin(), script.payload.end()));
        break;
    case Script::Mode::Raw:
        out = script.payload;
        break;
    case Script::Mode::Silent:
        return;
    case Script::Mode::Callback:
        // Runs on the link thread with no lock held, so it may call close_cmd or send_cmd. An
        // empty result means no reply.
        out = script.responder(request);
        break;
    }
    if (out.empty()) return;
    if (script.delay.count() <= 0) {
        send_on(*cmd_, out);
        return;
    }
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    // Keyed by due time, so a reply with a short delay can overtake one to an earlier request.
    // run_link sends it, unless a close or a stall drops it first.
    pending_.emplace(clock_type::now() + script.delay, std::move(out));
    cmd_->wake();
}

// Replaces the earlier script for this type. A delayed reply that is already queued goes out
// unchanged.
void FakeDevice::set_script(int type, Script script) {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    scripts_[type] = std::move(script);
}

// Type 5, code 200 and value 3 give {"code":200,"type":5,"value":3}; without a value that key is
// left out.
void FakeDevice::reply_code(int type, int code, std::optional<int32_t> value, milliseconds delay) {
    std::string text = "{\"code\":" + std::to_string(code) + ",\"type\":" + std::to_string(type);
    if (value) text += ",\"value\":" + std::to_string(*value);
    text += "}";
    reply_json(type, text, delay);
}

void FakeDevice::reply_json(int type, const std::string &text, milliseconds delay) {
    Script s;
    s.mode = Script::Mode::Text;
    s.payload = to_bytes(text);
    s.delay = delay;
    set_script(type, std::move(s));
}

// Sent exactly as given, without reply_packet, so a test can send broken, partial or several
// packets.
void FakeDevice::reply_raw(int type, const bytes &raw, milliseconds delay) {
    Script s;
    s.mode = Script::Mode::Raw;
    s.payload = raw;
    s.delay = delay;
    set_script(type, std::move(s));
}

// The request is still recorded and counted by wait_requests.
void FakeDevice::reply_silent(int type) {
    Script s;
    s.mode = Script::Mode::Silent;
    set_script(type, std::move(s));
}

// The responder holds up the command link's thread while it runs: nothing is read and no delayed
// reply is sent meanwhile.
void FakeDevice::reply_with(int type, Responder responder) {
    Script s;
    s.mode = Script::Mode::Callback;
    s.responder = std::move(responder);
    set_script(type, std::move(s));
}

void FakeDevice::reply_default(int type) {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    scripts_.erase(type);
}

// Stored before the wake-up, so the thread sees the new value in its next round. Replies already
// delayed still go out while reading is off.
void FakeDevice::set_cmd_reading(bool reading) {
    cmd_reading_.store(reading);
    cmd_->wake();
}

// Queued replies are dropped, and ending the stall does not bring them back or answer the requests
// that came in between. send_cmd keeps working.
void FakeDevice::set_stalled(bool stalled) {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    stalled_ = stalled;
    if (stalled) pending_.clear();
}

bool FakeDevice::send_cmd(const bytes &data) { return send_on(*cmd_, data); }
bool FakeDevice::send_data(const bytes &data) { return send_on(*data_, data); }
void FakeDevice::close_cmd() { close_link(*cmd_); }
void FakeDevice::close_data() { close_link(*data_); }

bool FakeDevice::cmd_connected() const {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    return cmd_->connected;
}
bool FakeDevice::data_connected() const {
    std::lock_guard<std::mutex> lock(data_->state_mu);
    return data_->connected;
}
// A running total that clear_recorded leaves alone, so compare it with an earlier reading.
int FakeDevice::cmd_accepts() const {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    return cmd_->accepts;
}
int FakeDevice::data_accepts() const {
    std::lock_guard<std::mutex> lock(data_->state_mu);
    return data_->accepts;
}
// Ends caused by close_cmd are not included.
int FakeDevice::cmd_peer_closes() const {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    return cmd_->peer_closes;
}
int FakeDevice::data_peer_closes() const {
    std::lock_guard<std::mutex> lock(data_->state_mu);
    return data_->peer_closes;
}

bool FakeDevice::wait_connected(Link &link, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(link.state_mu);
    return link.cv.wait_for(lock, timeout, [&] { return link.connected; });
}
bool FakeDevice::wait_closed(Link &link, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(link.state_mu);
    // Requiring an accept keeps a link that was never connected from passing as closed.
    return link.cv.wait_for(lock, timeout, [&] { return link.accepts > 0 && !link.connected; });
}
bool FakeDevice::wait_cmd_connected(milliseconds timeout) { return wait_connected(*cmd_, timeout); }
bool FakeDevice::wait_data_connected(milliseconds timeout) { return wait_connected(*data_, timeout); }
bool FakeDevice::wait_cmd_closed(milliseconds timeout) { return wait_closed(*cmd_, timeout); }
bool FakeDevice::wait_data_closed(milliseconds timeout) { return wait_closed(*data_, timeout); }

// Returns a copy made under the lock, because the link thread may be appending.
bytes FakeDevice::cmd_bytes() const {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    return cmd_->received;
}
bytes FakeDevice::data_bytes() const {
    std::lock_guard<std::mutex> lock(data_->state_mu);
    return data_->received;
}
std::vector<RequestFrame> FakeDevice::requests() const {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    return requests_;
}
int FakeDevice::keep_alive_answers() const {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    return keep_alive_answers_;
}
size_t FakeDevice::stray_cmd_bytes() const {
    std::lock_guard<std::mutex> lock(cmd_->state_mu);
    return stray_bytes_;
}

// Counts since the last clear_recorded and accepts more than count, so requests that came before
// the call are included.
bool FakeDevice::wait_requests(size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(cmd_->state_mu);
    return cmd_->cv.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}
bool FakeDevice::wait_keep_alive_answers(int count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(cmd_->state_mu);
    return cmd_->cv.wait_for(lock, timeout, [&] { return keep_alive_answers_ >= count; });
}
bool FakeDevice::wait_cmd_bytes(size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(cmd_->state_mu);
    return cmd_->cv.wait_for(lock, timeout, [&] { return cmd_->received.size() >= count; });
}

// Bytes of a half-received frame stay in the parse buffer, so that frame is recorded as new once
// it completes. The two links are cleared one after the other, not as a single step.
void FakeDevice::clear_recorded() {
    {
        std::lock_guard<std::mutex> lock(cmd_->state_mu);
        cmd_->received.clear();
        requests_.clear();
        keep_alive_answers_ = 0;
        stray_bytes_ = 0;
    }
    std::lock_guard<std::mutex> lock(data_->state_mu);
    data_->received.clear();
}

int32_t connect_to(FakeDevice &device, daq_handle *handle, const char *username, const char *password) {
    // Read before connecting, so that on a reused device the wait below is for the new connections
    // and is not met by old ones.
    const int data_before = device.data_accepts();
    const int cmd_before = device.cmd_accepts();
    const int32_t status = daq_connect(device.host().c_str(), device.data_port(), username, password, handle);
    if (status == DAQ_OK) {
        // The library's connections can still sit in the listen backlog; wait
        // until the device has taken both, so that close_* acts on them.
        wait_until([&] { return device.data_accepts() > data_before && device.cmd_accepts() > cmd_before; });
    }
    return status;
}

} // namespace daq_test
