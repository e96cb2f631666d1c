// Frame decoding without a socket: the channel code, the sample test, the
// byte order of head and sample words, the block rules, and the sequence
// counter's steps.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/acquisition.h"
#include "test_env.h"

namespace {

using daq_test::bytes;

// ---- channel_of_word ---------------------------------------------------------

struct code_case {
    // The mask keeps bits 28, 26, 25 and 24. A new row must stay within those bits, or ORing in
    // other bits could no longer be told apart from the code.
    uint32_t code_bits; // word AND 0x17000000
    uint32_t channel;
};

// All sixteen values of the four code bits are listed. With bit 28 clear the low three bits give
// channels 0 to 5, with it set they give 6 to 11; low bits 6 and 7 give 12 in both halves.
const code_case kChannelCodes[] = {
    {0x00000000, 0},  {0x01000000, 1},  {0x02000000, 2},  {0x03000000, 3},  {0x04000000, 4},
    {0x05000000, 5},  {0x10000000, 6},  {0x11000000, 7},  {0x12000000, 8},  {0x13000000, 9},
    {0x14000000, 10}, {0x15000000, 11}, {0x06000000, 12}, {0x07000000, 12}, {0x16000000, 12},
    {0x17000000, 12},
};

// Bits outside the code (31, 30, 29, 27 and the sample) never change the channel.
const uint32_t kOtherBits[] = {0x00000000, 0x80000000, 0x40000000, 0x20000000, 0x08000000,
                               0x00FFFFFF, 0xE8FFFFFF, 0x00123456};

TEST(ChannelOfWord, CodeTableWithAndWithoutTheOtherBits) {
    for (const code_case &c : kChannelCodes) {
        for (uint32_t other : kOtherBits) {
            // The OR loses nothing because the two tables share no bit: 0x13000000 with 0xE8FFFFFF
            // becomes 0xFBFFFFFF, which must still give channel 9.
            const uint32_t word = c.code_bits | other;
            EXPECT_EQ(c.channel, channel_of_word(word)) << std::hex << "word 0x" << word;
        }
    }
    // Ties the literal 12 in the table to the constant, so changing the constant alone fails here.
    EXPECT_EQ(12u, NO_CHANNEL);
}

// ---- next_sequence -------------------------------------------------------------

struct step_case {
    uint32_t before;
    uint8_t kind;
    uint32_t after;
};

TEST(NextSequence, StepTable) {
    // Kinds 1 and 2 step by one and go to 0 from 0xFFFD or from either marker. Kind 3 gives
    // 0xFFFF, or 0xFFFE when the counter already holds 0xFFFF, so two such packets in a row still
    // leave different values.
    const step_case cases[] = {
        {0, 1, 1},           {0, 2, 1},           {1, 1, 2},           {0xFFFC, 1, 0xFFFD},
        {0xFFFD, 1, 0},      {0xFFFD, 2, 0},      {0xFFFF, 1, 0},      {0xFFFE, 1, 0},
        {0xFFFE, 2, 0},      {0, 3, 0xFFFF},      {5, 3, 0xFFFF},      {0xFFFD, 3, 0xFFFF},
        {0xFFFF, 3, 0xFFFE}, {0xFFFE, 3, 0xFFFF},
    };
    for (const step_case &c : cases)
        EXPECT_EQ(c.after, next_sequence(c.before, c.kind)) << "before " << c.before << " kind " << int{c.kind};
}

TEST(NextSequence, RunOfKindsFromConnect) {
    // Counter as daq_connect leaves it, then packets of these kinds.
    const uint8_t kinds[] = {1, 1, 3, 3, 3, 1, 2, 3, 1};
    // The three kind 3 packets in a row alternate 0xFFFF, 0xFFFE, 0xFFFF; the kind 1 after them
    // restarts at 0, not at 1.
    const uint32_t expected[] = {1, 2, 0xFFFF, 0xFFFE, 0xFFFF, 0, 1, 0xFFFF, 0};
    uint32_t counter = 0;
    // The byte size equals the element count only because the elements are uint8_t; with a wider
    // type the loop would run past both arrays.
    for (size_t i = 0; i < sizeof kinds; ++i) {
        counter = next_sequence(counter, kinds[i]);
        EXPECT_EQ(expected[i], counter) << "packet " << i;
    }
}

TEST(NextSequence, OrdinaryPacketsNeverReachTheRunMarkers) {
    uint32_t counter = 0;
    // One cycle has 65534 values, 0 to 0xFFFD, so these 196608 steps pass the wrap three times.
    for (uint32_t i = 0; i < 3 * 0x10000; ++i) {
        counter = next_sequence(counter, 1);
        // ASSERT ends the test at the first bad value instead of reporting it again on later
        // cycles.
        ASSERT_LT(counter, 0xFFFEu);
    }
}

// ---- decode_frame ----------------------------------------------------------------

struct decoded {
    // Kept beside the record's own channel_num so that a test can check that the two agree.
    uint32_t channel; // as passed to the sink
    daq_channel_record record;
};

std::vector<decoded> decode(const bytes &frame, uint32_t sequence = 7) {
    // EXPECT is used because gtest's ASSERT macros work only in functions returning void.
    EXPECT_EQ(static_cast<size_t>(DAQ_FRAME_SIZE), frame.size());
    std::vector<decoded> out;
    decode_frame(frame.data(), sequence, [&](uint32_t channel, const daq_channel_record *r) {
        // The record is copied inside the callback, so the tests never use the sink's pointer
        // after the call. The return value 1 lets decoding go on; a negative one ends the frame.
        out.push_back({channel, *r});
        return 1;
    });
    return out;
}

// A frame whose every block names channel `channel` and carries sixteen samples.
daq_test::frame_words full_frame(uint32_t first_channel_code = 0x00000000) {
    daq_test::frame_words w;
    w.head0 = 0x01020304;
    w.head1 = 0x05060708;
    // The values run from 0 to 0x50F, block 2 word 3 being 0x203. Bits 24 and up stay clear, so a
    // block names channel 0 until a code is ORed into its first word, and all its words count as
    // samples.
    for (int b = 0; b < 6; ++b)
        for (int j = 0; j < 16; ++j) w.blocks[b][j] = static_cast<uint32_t>(0x100 * b + j);
    w.blocks[0][0] |= first_channel_code;
    return w;
}

std::vector<uint32_t> samples_of(const daq_channel_record &r) {
    // Only the first sample_count entries are compared; what lies behind them in the array is
    // ignored.
    return std::vector<uint32_t>(r.samples, r.samples + r.sample_count);
}

TEST(DecodeFrame, SixBlocksGiveSixRecordsWithHeadsAndSequence) {
    daq_test::frame_words w = full_frame();
    const uint32_t codes[6] = {0x00000000, 0x01000000, 0x05000000, 0x10000000, 0x12000000, 0x15000000};
    const uint32_t channels[6] = {0, 1, 5, 6, 8, 11};
    // The whole first word is replaced, so it supplies both the channel and the sample 0x00ABCDEF,
    // while words 1 to 15 keep their full_frame values.
    for (int b = 0; b < 6; ++b) w.blocks[b][0] = codes[b] | 0x00ABCDEF;
    const std::vector<decoded> got = decode(daq_test::data_frame(w), 0xFFFE);
    ASSERT_EQ(6u, got.size());
    for (int b = 0; b < 6; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(channels[b], got[b].channel);
        EXPECT_EQ(channels[b], got[b].record.channel_num);
        EXPECT_EQ(0xFFFEu, got[b].record.sequence_num);
        EXPECT_EQ(16u, got[b].record.sample_count);
        EXPECT_EQ(0x01020304u, got[b].record.frame_head0);
        EXPECT_EQ(0x05060708u, got[b].record.frame_head1);
        // Braces make a one-element list here; parentheses would make a vector of 0x00ABCDEF
        // zeros.
        std::vector<uint32_t> expected{0x00ABCDEF};
        for (uint32_t j = 1; j < 16; ++j) expected.push_back(0x100u * b + j);
        EXPECT_EQ(expected, samples_of(got[b].record));
    }
}

TEST(DecodeFrame, SampleTestLooksOnlyAtBits31And29) {
    struct word_case {
        uint32_t word;
        bool sample;
    };
    // The rows with bit 30, 27 or 28 set stay samples, so a test for a clear top byte would fail.
    // 0xA0000000 sets both deciding bits at once.
    const word_case cases[] = {
        {0x00000000, true},  {0x00FFFFFF, true},  {0x40123456, true},  {0x08123456, true},
        {0x48FFFFFF, true},  {0x10ABCDEF, true},  {0x80000000, false}, {0x20000000, false},
        {0xA0000000, false}, {0x80FFFFFF, false}, {0x20123456, false}, {0xFFFFFFFF, false},
    };
    for (const word_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "word 0x" << c.word);
        daq_test::frame_words w;
        w.blocks[0][0] = 0x03000000 | 0x000001; // channel 3, a sample
        w.blocks[0][5] = c.word;                // the word under test; the rest are zero samples
        for (int b = 1; b < 6; ++b) w.blocks[b][0] = 0x07000000; // end the frame after block 0
        const std::vector<decoded> got = decode(daq_test::data_frame(w));
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(3u, got[0].channel);
        // The other fifteen words are always samples, so a rejected word lowers the count by
        // exactly one.
        EXPECT_EQ(c.sample ? 16u : 15u, got[0].record.sample_count);
        if (c.sample) EXPECT_EQ(c.word & 0x00FFFFFFu, got[0].record.samples[5]);
        else EXPECT_EQ(0u, got[0].record.samples[5]); // word 6, a zero sample, moved up
    }
}

TEST(DecodeFrame, FirstWordWithOnlyBit31NamesChannel0ButIsNoSample) {
    daq_test::frame_words w;
    w.blocks[0][0] = 0x80000000;
    // Code 7 would end the frame in a first word; here it must be ignored and only the low 24 bits
    // kept.
    for (int j = 1; j < 16; ++j) w.blocks[0][j] = 0x07000000u | static_cast<uint32_t>(j * 3);
    for (int b = 1; b < 6; ++b) w.blocks[b][0] = 0x06000000;
    const std::vector<decoded> got = decode(daq_test::data_frame(w));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, got[0].channel);
    EXPECT_EQ(0u, got[0].record.channel_num);
    ASSERT_EQ(15u, got[0].record.sample_count);
    // The rejected word 0 leaves no gap: word 1 (value 3) lands in samples[0] and word 15 (value
    // 45) in samples[14].
    for (int j = 1; j < 16; ++j) EXPECT_EQ(static_cast<uint32_t>(j * 3), got[0].record.samples[j - 1]);
}

TEST(DecodeFrame, OnlyTheFirstWordNamesTheBlocksChannel) {
    daq_test::frame_words w;
    w.blocks[0][0] = 0x02000000 | 0x000010;
    for (int j = 1; j < 16; ++j) w.blocks[0][j] = 0x07000000u | static_cast<uint32_t>(0x10 + j);
    for (int b = 1; b < 6; ++b) w.blocks[b][0] = 0x07000000;
    const std::vector<decoded> got = decode(daq_test::data_frame(w));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(2u, got[0].channel);
    EXPECT_EQ(2u, got[0].record.channel_num);
    ASSERT_EQ(16u, got[0].record.sample_count);
    for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(0x10u + j, got[0].record.samples[j]);
}

TEST(DecodeFrame, BlockWithoutChannelDropsItAndEveryLaterBlock) {
    for (uint32_t bad : {0x06000000u, 0x07000000u, 0x16000000u, 0x17000000u}) {
        SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << bad);
        daq_test::frame_words w = full_frame();
        w.blocks[1][0] |= 0x01000000; // block 1: channel 1
        w.blocks[2][0] |= bad;        // block 2 names no channel
        // The valid blocks behind the bad one tell the two rules apart: skipping only block 2
        // would give five records instead of two.
        w.blocks[3][0] |= 0x03000000; // blocks 3 to 5 are valid but never reached
        w.blocks[4][0] |= 0x04000000;
        w.blocks[5][0] |= 0x05000000;
        const std::vector<decoded> got = decode(daq_test::data_frame(w));
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(0u, got[0].channel);
        EXPECT_EQ(1u, got[1].channel);
    }
}

TEST(DecodeFrame, BlockWithoutSamplesGivesNoRecordAndLaterBlocksGoOn) {
    daq_test::frame_words w = full_frame();
    // Block 1 names a valid channel, 1, but bit 29 rules out all sixteen words. Unlike a block
    // without a channel, it must not end the frame.
    for (int j = 0; j < 16; ++j) w.blocks[1][j] = 0x20000000u | 0x01000000u | static_cast<uint32_t>(j);
    for (int j = 0; j < 16; ++j) w.blocks[3][j] |= 0x80000000u; // bit 31: none either
    // For channels 2 to 5 the code is the channel number shifted to bit 24. Block 3 gets a valid
    // one too, so only its missing samples can keep it out.
    for (int b = 2; b < 6; ++b) w.blocks[b][0] |= static_cast<uint32_t>(b) << 24;
    const std::vector<decoded> got = decode(daq_test::data_frame(w));
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(0u, got[0].channel);
    EXPECT_EQ(2u, got[1].channel);
    EXPECT_EQ(4u, got[2].channel);
    EXPECT_EQ(5u, got[3].channel);
    for (const decoded &d : got) EXPECT_EQ(16u, d.record.sample_count);
}

TEST(DecodeFrame, SinkRefusalDropsTheRestOfTheFrame) {
    const bytes frame = daq_test::data_frame(full_frame());
    int calls = 0;
    // All six blocks would reach a sink that accepts them. Refusing the second must leave the
    // count at 2, the refused call included.
    decode_frame(frame.data(), 1, [&](uint32_t, const daq_channel_record *) { return ++calls == 2 ? -1 : 1; });
    EXPECT_EQ(2, calls);
}

// Literal wire bytes for the byte-order rules.
TEST(DecodeFrame, HeadWordsAreBigEndianAndHead0LosesItsTopFourBits) {
    // The zero fill makes block 0 a valid block for channel 0, so a record exists to carry the
    // head words.
    bytes frame(DAQ_FRAME_SIZE, 0);
    const uint8_t head[8] = {0xF1, 0x23, 0x45, 0x67, 0xFE, 0xDC, 0xBA, 0x98};
    std::memcpy(frame.data(), head, sizeof head);
    // Blocks of 64 bytes follow the 8 head bytes. Byte 3 of a little-endian word is its top byte,
    // so block 1's code sits at offset 75.
    for (int b = 1; b < 6; ++b) frame[8 + 64 * b + 3] = 0x07; // blocks 1 to 5 name no channel
    const std::vector<decoded> got = decode(frame);
    ASSERT_EQ(1u, got.size());
    // 0xF1234567 loses its leading F, while head1 below keeps its own.
    EXPECT_EQ(0x01234567u, got[0].record.frame_head0);
    EXPECT_EQ(0xFEDCBA98u, got[0].record.frame_head1);
    EXPECT_EQ(16u, got[0].record.sample_count); // sixteen zero samples of channel 0
}

TEST(DecodeFrame, SampleWordsAreLittleEndian) {
    bytes frame(DAQ_FRAME_SIZE, 0);
    const uint8_t first[4] = {0x56, 0x34, 0x12, 0x15}; // word 0x15123456
    const uint8_t second[4] = {0xEF, 0xCD, 0xAB, 0x48}; // bits 30 and 27 set: still a sample
    const uint8_t third[4] = {0x01, 0x00, 0x00, 0x20};  // bit 29: no sample
    // Offsets 8, 12 and 16 are words 0, 1 and 2 of block 0. Word 0 also names the channel: code
    // 0x15000000 is channel 11.
    std::memcpy(&frame[8], first, 4);
    std::memcpy(&frame[12], second, 4);
    std::memcpy(&frame[16], third, 4);
    for (int b = 1; b < 6; ++b) frame[8 + 64 * b + 3] = 0x06;
    const std::vector<decoded> got = decode(frame);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(11u, got[0].channel);
    ASSERT_EQ(15u, got[0].record.sample_count);
    EXPECT_EQ(0x123456u, got[0].record.samples[0]);
    EXPECT_EQ(0xABCDEFu, got[0].record.samples[1]);
    EXPECT_EQ(0u, got[0].record.samples[2]); // word 3, a zero sample, moved up
}

TEST(DecodeFrame, SamplesAreNotSignExtended) {
    daq_test::frame_words w;
    // Bit 23 is the top bit of a 24-bit sample; extending it as a sign would turn 0x800000 into
    // 0xFF800000.
    w.blocks[0][0] = 0x00800000;
    w.blocks[0][1] = 0x00FFFFFF;
    w.blocks[0][2] = 0x5FFFFFFF; // bits 30, 28 and 27 set, sample 0xFFFFFF
    for (int b = 1; b < 6; ++b) w.blocks[b][0] = 0x07000000;
    const std::vector<decoded> got = decode(daq_test::data_frame(w));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0x800000u, got[0].record.samples[0]);
    EXPECT_EQ(0xFFFFFFu, got[0].record.samples[1]);
    EXPECT_EQ(0xFFFFFFu, got[0].record.samples[2]);
}

} // namespace
