// Fuzz target: one data frame through the frame decoder. Oracle: the records
// that the frame layout says it holds, in block order, and none after the
// sink asks to drop the rest of the frame.
#include <cstring>
#include <vector>

#include "acquisition/acquisition.h"
#include "fuzz_support.h"

// Input: 4 bytes of sequence value, 1 byte naming after how many records
// (1 + n % 7) the sink drops the rest (7: never, a frame has six blocks),
// then the frame (zero-padded).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const uint32_t sequence = read_be32(data);
    const size_t keep = 1 + data[4] % 7;
    uint8_t frame[DAQ_FRAME_SIZE] = {};
    std::memcpy(frame, data + 5, size - 5 < sizeof frame ? size - 5 : sizeof frame);

    const std::vector<daq_channel_record> expected = daq_fuzz::records_of_frame(frame, sequence);
    std::vector<daq_channel_record> decoded;
    decode_frame(frame, sequence, [&](uint32_t channel, const daq_channel_record *record) {
        daq_fuzz::expect(channel == record->channel_num, "the sink's channel differs from the record's");
        decoded.push_back(*record);
        return decoded.size() < keep ? 1 : -1;
    });

    const size_t delivered = expected.size() < keep ? expected.size() : keep;
    daq_fuzz::expect(decoded.size() == delivered, "number of records decoded");
    for (size_t i = 0; i < delivered; ++i)
        daq_fuzz::expect(daq_fuzz::same_record(expected[i], decoded[i]), "a decoded record differs");
    for (int block = 0; block < 6; ++block) {
        const uint32_t word = read_le32(frame + 8 + 64 * block);
        const uint32_t channel = channel_of_word(word);
        daq_fuzz::expect(channel == NO_CHANNEL || channel < DAQ_CHANNELS, "channel code out of range");
    }
    return 0;
}
