// Fuzz target: batches of records through the dump text formatting and the
// dump files of one channel. Oracle: each batch's text is six lowercase hex
// digits and a line end per sample; a new file begins exactly where a batch
// passes from a run marker to another sequence value, the whole batch going
// to the new file; files left before any text reached them are removed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "acquisition/acquisition.h"
#include "fuzz_support.h"

namespace {

constexpr uint32_t CHANNEL = 3;
const std::string PREFIX = "data_ch3_";

std::string g_open_file; // the channel's (empty) open file between inputs
std::string g_work_dir;   // where the dump files go
int g_home_dir = -1;      // the fuzzer's working directory, for its own relative paths

// The library writes dump files into the working directory: each input runs
// inside g_work_dir and goes back afterwards, so that the fuzzer's corpus
// and artifact paths keep their meaning.
struct inside_work_dir {
    inside_work_dir() {
        if (::chdir(g_work_dir.c_str()) != 0) daq_fuzz::oracle_failed("cannot enter the work directory");
    }
    ~inside_work_dir() {
        if (::fchdir(g_home_dir) != 0) std::abort();
    }
};


std::string plain_text(const std::vector<daq_channel_record> &batch) {
    std::string text;
    char line[16];
    for (const daq_channel_record &r : batch)
        for (uint32_t s = 0; s < std::min<uint32_t>(r.sample_count, DAQ_SAMPLES_PER_RECORD); ++s) {
            std::snprintf(line, sizeof line, "%06x\n", r.samples[s] & 0xFFFFFFu);
            text += line;
        }
    return text;
}

bool is_marker(uint32_t sequence) { return sequence == 0xFFFF || sequence == 0xFFFE; }

// Files the rule gives, in the order they were begun.
struct file_model {
    bool first_is_earlier_file = false; // the file open before this input got text
    bool in_earlier_file = false;
    std::string current;
    std::vector<std::string> kept;

    void leave_file() {
        if (!current.empty()) {
            if (in_earlier_file) first_is_earlier_file = true;
            kept.push_back(current);
        }
        current.clear();
        in_earlier_file = false;
    }
    void batch(const std::vector<daq_channel_record> &records) {
        uint32_t previous = 0;
        for (const daq_channel_record &r : records) {
            if (is_marker(previous) && r.sequence_num != previous) leave_file();
            previous = r.sequence_num;
        }
        current += plain_text(records);
    }
};

std::vector<std::vector<daq_channel_record>> batches_of(const uint8_t *data, size_t size) {
    std::vector<std::vector<daq_channel_record>> batches;
    size_t at = 0;
    while (at < size) {
        std::vector<daq_channel_record> batch(1 + data[at++] % 8);
        for (daq_channel_record &r : batch) {
            const uint8_t pick = at < size ? data[at++] : 0;
            const uint32_t sequences[4] = {0xFFFF, 0xFFFE, uint32_t{pick} >> 2, 0};
            r.sequence_num = sequences[pick & 3];
            r.channel_num = CHANNEL;
            r.sample_count = at < size ? data[at++] % 18 : 1;
            for (uint32_t s = 0; s < std::min<uint32_t>(r.sample_count, DAQ_SAMPLES_PER_RECORD); ++s) {
                if (size - at >= 4) r.samples[s] = read_le32(data + at);
                at = std::min(size, at + 4);
            }
        }
        batches.push_back(batch);
    }
    return batches;
}

// (seconds, n) of data_ch3_<seconds>.txt (n 0) and data_ch3_<seconds>_<n>.txt.
std::pair<long, long> name_order(const std::string &name) {
    long seconds = 0, n = 0;
    std::sscanf(name.c_str() + PREFIX.size(), "%ld_%ld", &seconds, &n);
    return {seconds, n};
}

std::string read_whole(const std::string &name) {
    std::string text;
    if (FILE *f = std::fopen(name.c_str(), "rb")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
        std::fclose(f);
    }
    return text;
}

std::vector<std::string> channel_files() {
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(".")) {
        while (const dirent *entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, PREFIX.c_str(), PREFIX.size()) == 0) names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// At exit: the dump files left open, then the directory.
void remove_work_dir() {
    {
        const inside_work_dir inside;
        for (const std::string &name : channel_files()) std::remove(name.c_str());
    }
    ::rmdir(g_work_dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    daq_fuzz::silence_library_log();
    const char *tmp = std::getenv("TMPDIR");
    g_work_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/daq-fuzz-dump-XXXXXX";
    g_home_dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::mkdtemp(g_work_dir.data()) == nullptr || g_home_dir < 0) daq_fuzz::oracle_failed("no work directory");
    std::atexit(remove_work_dir);
    return 0;
}

// Input: batches, each a count byte (1 + n % 8 records), then per record a
// byte choosing the sequence value (run marker A or B, or a plain value), a
// sample count byte (n % 18: counts above 16 write 16), and four bytes per sample.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    const inside_work_dir inside;
    file_model model;
    model.in_earlier_file = !g_open_file.empty();
    for (const std::vector<daq_channel_record> &batch : batches_of(data, size)) {
        std::vector<char> text(DUMP_LINE_LENGTH * DAQ_SAMPLES_PER_RECORD * batch.size());
        const size_t length = format_dump_text(text.data(), batch.data(), static_cast<uint32_t>(batch.size()));
        daq_fuzz::expect(std::string(text.data(), length) == plain_text(batch), "the dump text of a batch");
        dump_records(CHANNEL, static_cast<uint32_t>(batch.size()), batch.data());
        model.batch(batch);
    }
    // A run change without samples closes the file in use and leaves a new, empty one open.
    std::vector<daq_channel_record> change(2);
    change[0].sequence_num = 0xFFFF;
    change[1].sequence_num = 1;
    change[0].channel_num = change[1].channel_num = CHANNEL;
    dump_records(CHANNEL, 2, change.data());
    model.batch(change);

    std::vector<std::string> names = channel_files(), empty, written;
    for (const std::string &name : names) (read_whole(name).empty() ? empty : written).push_back(name);
    daq_fuzz::expect(empty.size() == 1, "exactly one empty file, the one open");
    std::sort(written.begin(), written.end(),
              [](const std::string &a, const std::string &b) { return name_order(a) < name_order(b); });
    if (model.first_is_earlier_file) {
        const auto earlier = std::find(written.begin(), written.end(), g_open_file);
        daq_fuzz::expect(earlier != written.end(), "the file open before the input was kept");
        std::rotate(written.begin(), earlier, earlier + 1);
    }
    daq_fuzz::expect(written.size() == model.kept.size(), "number of dump files");
    for (size_t i = 0; i < written.size(); ++i) {
        daq_fuzz::expect(read_whole(written[i]) == model.kept[i], "the text of a dump file");
        std::remove(written[i].c_str());
    }
    g_open_file = empty[0];
    return 0;
}
