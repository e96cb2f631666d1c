// The HDF5 file set: one file, per channel a group "chNN" with an
// extendable chunked int32 dataset "samples" (the signed counts, with the
// attributes that turn them into units) and "records" (each record's first
// sample index, sequence number and frame head words), and a "gaps" table;
// for a channel with levels, "levels": a row per period (time, the band
// levels, the sound levels, the velocity RMS and its zone).
//
// Written in HDF5's single-writer/multiple-reader mode, so that a reader of
// that mode (h5py's swmr=True) reads the file while it grows and never meets
// a structure half written: the file is laid out whole (every group and
// dataset, every attribute, those whose value comes only at the close with a
// placeholder) under a name of its own, then switched to that mode and only
// then given its name; from there on the datasets only grow. The metadata
// cache never evicts (so the file's metadata on disk changes only at a
// flush), and each flush writes the metadata of everything appended so far:
// readers see the data up to the last flush. File locking is off.
//
// While written the file's superblock says so, and HDF5 opens it only as a
// reader of that mode; the close clears that. A run that ends without
// closing it (killed) leaves that to the guardian (hdf5_guardian.h).
//
// Beside the samples, "chNN/envelope/<N>" for N of 256, 4096 and 65536: one
// row (minimum, maximum) per N samples of the file, so that an overview of a
// long run reads a few thousand rows instead of every sample.
//
// A flush never meets a full disk half way (its metadata written, data it
// points at not): before each, the disk space it may need is allocated to
// the file beyond its end, and when that fails the flush does not happen.
// After a write fails (a full disk) nothing more reaches the file, so that it
// stays as the last flush left it, readable: the close that must follow would
// otherwise write metadata that points at data the disk never took. HDF5's
// later writes go to memory instead, so that its close succeeds and leaves
// nothing half-closed for its own take-down at exit (which crashed on a file
// whose close had failed).
#include "sinks/recording.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include <hdf5.h>

#include "json_text.h"
#include "sinks/hdf5_guardian.h"
#include "time_stamps.h"

namespace daq_acquire {

using daq_tools::utc_iso8601;

namespace {

constexpr hsize_t sample_chunk = 16384;
constexpr hsize_t record_chunk = 4096;
constexpr hsize_t gap_chunk = 256;
constexpr hsize_t levels_chunk = 1024;
constexpr std::array<uint32_t, 3> envelope_levels{256, 4096, 65536};
constexpr hsize_t envelope_chunk = 1024;
// Longer than any basis the close writes in its place: the text's new value then takes the space of this one
// in HDF5's heap instead of a new heap block, which a reader who opened the file before it would not find.
constexpr const char *unmeasured_basis =
    "not measured: the run ended before this file was closed, so the rate was never measured here";
// Disk space a flush may need for metadata (object headers, chunk indexes, attributes), kept generously.
constexpr uint64_t flush_metadata_room = 256 * 1024;

struct RecordRow {
    uint64_t first_sample;
    uint32_t sequence_num;
    uint32_t frame_head0;
    uint32_t frame_head1;
    uint32_t sample_count;
};

struct GapRow {
    uint32_t channel;
    uint64_t sample_index;
    uint64_t missing_records;
    uint32_t frame_head0_before;
    uint32_t frame_head0_after;
    char cause[16];    // "frame counter" or "reconnect"
    uint8_t estimated; // 1: missing_records estimated from the time without connection and the rate
    double seconds;    // a reconnect's time without connection; NaN for the frame counter's gaps
};

class Hdf5Writer : public SegmentWriter {
  public:
    ~Hdf5Writer() override { release(); }

    bool open(const SegmentStart &start, std::string &error) override {
        quiet();
        name_ = start.base_name + ".h5";
        std::error_code absolute_error;
        std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(start.directory) / name_,
                                                               absolute_error);
        path_ = (absolute_error ? std::filesystem::path(start.directory) / name_ : path).string();
        creating_path_ = path_ + ".new";
        errno = 0;
        if (::access(path_.c_str(), F_OK) == 0) {
            errno = EEXIST;
            return failed("could not create", error);
        }
        hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_file_locking(fapl, 0, 1);
        // The 1.10 format, the first with the single-writer mode: what HDF5 1.10 and later read.
        H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110);
        // The file's close takes every object of it along, even one left open by a failure.
        H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG);
        H5AC_cache_config_t cache;
        cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
        H5Pget_mdc_config(fapl, &cache);
        cache.evictions_enabled = 0;
        cache.incr_mode = H5C_incr__off;
        cache.flash_incr_mode = H5C_flash_incr__off;
        cache.decr_mode = H5C_decr__off;
        cache.set_initial_size = 1;
        cache.initial_size = 8 * 1024 * 1024;
        cache.max_size = 64 * 1024 * 1024;
        cache.min_size = 1024 * 1024;
        H5Pset_mdc_config(fapl, &cache);
        errno = 0;
        hdf5_guardian_creating(creating_path_);
        file_ = H5Fcreate(creating_path_.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl);
        H5Pclose(fapl);
        if (file_ < 0) {
            hdf5_guardian_release(creating_path_);
            return failed("could not create", error);
        }
        creating_ = true;

        record_type_ = H5Tcreate(H5T_COMPOUND, sizeof(RecordRow));
        H5Tinsert(record_type_, "first_sample", HOFFSET(RecordRow, first_sample), H5T_STD_U64LE);
        H5Tinsert(record_type_, "sequence_num", HOFFSET(RecordRow, sequence_num), H5T_STD_U32LE);
        H5Tinsert(record_type_, "frame_head0", HOFFSET(RecordRow, frame_head0), H5T_STD_U32LE);
        H5Tinsert(record_type_, "frame_head1", HOFFSET(RecordRow, frame_head1), H5T_STD_U32LE);
        H5Tinsert(record_type_, "sample_count", HOFFSET(RecordRow, sample_count), H5T_STD_U32LE);
        gap_type_ = H5Tcreate(H5T_COMPOUND, sizeof(GapRow));
        H5Tinsert(gap_type_, "channel", HOFFSET(GapRow, channel), H5T_STD_U32LE);
        H5Tinsert(gap_type_, "sample_index", HOFFSET(GapRow, sample_index), H5T_STD_U64LE);
        H5Tinsert(gap_type_, "missing_records", HOFFSET(GapRow, missing_records), H5T_STD_U64LE);
        H5Tinsert(gap_type_, "frame_head0_before", HOFFSET(GapRow, frame_head0_before), H5T_STD_U32LE);
        H5Tinsert(gap_type_, "frame_head0_after", HOFFSET(GapRow, frame_head0_after), H5T_STD_U32LE);
        hid_t cause_type = H5Tcopy(H5T_C_S1);
        H5Tset_size(cause_type, sizeof(GapRow::cause));
        H5Tset_strpad(cause_type, H5T_STR_NULLTERM);
        H5Tinsert(gap_type_, "cause", HOFFSET(GapRow, cause), cause_type);
        H5Tclose(cause_type);
        H5Tinsert(gap_type_, "estimated", HOFFSET(GapRow, estimated), H5T_STD_U8LE);
        H5Tinsert(gap_type_, "seconds", HOFFSET(GapRow, seconds), H5T_IEEE_F64LE);

        bool ok = text_attribute(file_, "tool", "daq-acquire") &&
                  text_attribute(file_, "start_time", utc_text(start.start_time)) &&
                  number_attribute(file_, "sample_rate", start.declared_rate ? *start.declared_rate : NAN) &&
                  text_attribute(file_, "layout",
                                 "chNN/samples: int32 counts; value = samples * scale_factor + add_offset in units. "
                                 "chNN/records: per record its first sample index (in the run), sequence number "
                                 "and frame head words. gaps: records missing, by the frame counter or while the "
                                 "connection to the device was lost (cause reconnect; estimated 1 when worked out "
                                 "from its seconds and the rate).") &&
                  // Written at the close; NaN and unmeasured_basis in a file whose run never closed it.
                  number_attribute(file_, "measured_sample_rate", NAN) &&
                  text_attribute(file_, "measured_rate_basis", unmeasured_basis);
        gaps_ = create_table("gaps", gap_type_, gap_chunk);
        ok = ok && gaps_ >= 0;
        for (unsigned c : start.channels) {
            char group_name[8];
            std::snprintf(group_name, sizeof group_name, "ch%02u", c);
            Channel ch;
            ch.group = H5Gcreate2(file_, group_name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            ok = ok && ch.group >= 0;
            if (!ok) break;
            ch.samples = create_dataset(ch.group, "samples", H5T_STD_I32LE, sample_chunk, start.compress);
            ch.records = create_dataset(ch.group, "records", record_type_, record_chunk, start.compress);
            ok = ok && ch.samples >= 0 && ch.records >= 0;
            if (!ok) break;
            auto first = start.first_sample.find(c);
            ok = channel_attributes(ch.samples, c, start, first == start.first_sample.end() ? 0 : first->second);
            ok = ok && create_envelope(ch);
            for (const LevelsLayout &layout : start.levels)
                if (ok && layout.channel == c) ok = create_levels(ch, layout);
            channels_[c] = ch;
        }
        if (!ok) return abandon("could not lay out", error);
        if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) return abandon("could not write", error);
        if (H5Fstart_swmr_write(file_) < 0) return abandon("could not begin writing for its readers", error);
        // Laid out whole: now it may be found. Never in place of a file that appeared meanwhile.
        hdf5_guardian_watch(path_);
        errno = 0;
        if (::renameat2(AT_FDCWD, creating_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0 &&
            (errno != EINVAL || ::link(creating_path_.c_str(), path_.c_str()) != 0 ||
             ::unlink(creating_path_.c_str()) != 0)) {
            hdf5_guardian_release(path_);
            return abandon("could not be given its name", error);
        }
        creating_ = false;
        hdf5_guardian_release(creating_path_);
        return true;
    }

    bool append(unsigned channel, const ChannelPiece &piece, std::string &error) override {
        quiet();
        if (stopped_) return failed("stopped writing after a failure", error);
        auto it = channels_.find(channel);
        if (it == channels_.end()) {
            error = name_ + " has no channel " + std::to_string(channel);
            return false;
        }
        Channel &ch = it->second;
        if (!extend(ch.samples, H5T_NATIVE_INT32, piece.samples.data(), piece.samples.size(), ch.sample_count))
            return failed("could not write", error);
        if (!add_to_envelope(ch, piece.samples)) return failed("could not write", error);
        std::vector<RecordRow> rows;
        rows.reserve(piece.records.size());
        for (const RecordInfo &r : piece.records)
            rows.push_back(RecordRow{r.first_sample, r.sequence_num, r.frame_head0, r.frame_head1, r.sample_count});
        if (!extend(ch.records, record_type_, rows.data(), rows.size(), ch.record_count))
            return failed("could not write", error);
        std::vector<GapRow> gaps;
        for (const Gap &g : piece.gaps) {
            GapRow row{g.channel, g.sample_index, g.missing_records, g.frame_head0_before, g.frame_head0_after, {},
                       static_cast<uint8_t>(g.estimated ? 1 : 0),
                       g.cause == GapCause::reconnect ? g.seconds : NAN};
            std::snprintf(row.cause, sizeof row.cause, "%s", gap_cause_name(g.cause));
            gaps.push_back(row);
        }
        if (!extend(gaps_, gap_type_, gaps.data(), gaps.size(), gap_count_)) return failed("could not write", error);
        if (!piece.levels.empty() && ch.levels >= 0) {
            std::vector<unsigned char> levels = levels_rows(ch, piece.levels);
            if (!extend(ch.levels, ch.levels_type, levels.data(), piece.levels.size(), ch.levels_count))
                return failed("could not write", error);
            unflushed_ += levels.size();
        }
        bytes_ += piece.samples.size() * sizeof(int32_t);
        unflushed_ += piece.samples.size() * sizeof(int32_t) + rows.size() * sizeof(RecordRow) +
                      gaps.size() * sizeof(GapRow);
        return true;
    }

    bool flush(std::string &error) override {
        quiet();
        if (stopped_) return failed("stopped writing after a failure", error);
        if (file_ < 0) return true;
        if (!reserve_for_flush(error)) return false;
        if (H5Fflush(file_, H5F_SCOPE_LOCAL) < 0) return failed("could not flush", error);
        unflushed_ = 0;
        return true;
    }

    bool close(const SegmentEnd &end, std::string &error) override {
        quiet();
        if (file_ < 0) return true;
        if (stopped_) {
            release();
            bool readable = read_back();
            failed(readable ? "stopped writing after a failure: it holds what it held then"
                            : "stopped writing after a failure, and cannot be read back: count nothing in it",
                   error);
            return note_flags_left(error);
        }
        if (!reserve_for_flush(error)) {
            release();
            return note_flags_left(error);
        }
        bool ok = true;
        for (auto &[c, ch] : channels_) ok = finish_envelope(ch) && ok;
        // The attributes exist from the start (a reader's file never gains one): only their values change.
        if (end.measured.rate) {
            ok = ok && rewrite_attribute(file_, "measured_sample_rate", H5T_NATIVE_DOUBLE, &*end.measured.rate);
            const char *basis = end.measured.basis.c_str();
            ok = ok && rewrite_attribute(file_, "measured_rate_basis", text_type(), &basis);
        }
        release();
        if (!ok || !closed_ok_) return failed("could not close", error);
        return true;
    }

    std::map<unsigned, std::pair<uint64_t, uint64_t>> held_after_failure() const override { return held_; }

    uint64_t bytes() const override { return bytes_; }
    std::vector<std::string> files() const override { return {name_}; }
    std::string channel_file(unsigned) const override { return name_; }

  private:
    // One level of the envelope: the rows written, and the bucket being filled.
    struct EnvelopeLevel {
        hid_t rows = -1;
        hsize_t count = 0;
        uint32_t filled = 0;
        int32_t low = 0, high = 0;
        std::vector<int32_t> pending; // (minimum, maximum) pairs not yet written
    };

    struct Channel {
        hid_t group = -1, samples = -1, records = -1;
        hsize_t sample_count = 0, record_count = 0;
        hid_t levels = -1, levels_type = -1;
        hsize_t levels_count = 0;
        LevelsLayout layout;
        hid_t envelope = -1;
        std::array<EnvelopeLevel, envelope_levels.size()> envelope_rows;
    };

    bool create_envelope(Channel &ch) {
        ch.envelope = H5Gcreate2(ch.group, "envelope", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (ch.envelope < 0 ||
            !text_attribute(ch.envelope, "meaning",
                            "per dataset N: one row (minimum, maximum) of the counts of samples i*N .. (i+1)*N-1 "
                            "of this file's chNN/samples; the last row may cover fewer"))
            return false;
        for (size_t k = 0; k < envelope_levels.size(); ++k) {
            hsize_t dims[2] = {0, 2}, max_dims[2] = {H5S_UNLIMITED, 2}, chunk[2] = {envelope_chunk, 2};
            hid_t space = H5Screate_simple(2, dims, max_dims);
            hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
            H5Pset_chunk(properties, 2, chunk);
            ch.envelope_rows[k].rows = H5Dcreate2(ch.envelope, std::to_string(envelope_levels[k]).c_str(),
                                                  H5T_STD_I32LE, space, H5P_DEFAULT, properties, H5P_DEFAULT);
            H5Pclose(properties);
            H5Sclose(space);
            if (ch.envelope_rows[k].rows < 0) return false;
        }
        return true;
    }

    bool add_to_envelope(Channel &ch, const std::vector<int32_t> &samples) {
        bool ok = true;
        for (size_t k = 0; k < envelope_levels.size(); ++k) {
            EnvelopeLevel &level = ch.envelope_rows[k];
            for (int32_t v : samples) {
                if (level.filled == 0) {
                    level.low = level.high = v;
                } else {
                    level.low = std::min(level.low, v);
                    level.high = std::max(level.high, v);
                }
                if (++level.filled == envelope_levels[k]) close_bucket(level);
            }
            ok = write_envelope_rows(level) && ok;
        }
        return ok;
    }

    // The bucket still filling becomes the last row: the file ends here.
    bool finish_envelope(Channel &ch) {
        bool ok = true;
        for (EnvelopeLevel &level : ch.envelope_rows) {
            if (level.rows < 0) continue;
            if (level.filled > 0) close_bucket(level);
            ok = write_envelope_rows(level) && ok;
        }
        return ok;
    }

    // The bucket's minimum and maximum become a row waiting to be written.
    static void close_bucket(EnvelopeLevel &level) {
        level.pending.push_back(level.low);
        level.pending.push_back(level.high);
        level.filled = 0;
    }

    bool write_envelope_rows(EnvelopeLevel &level) {
        if (level.pending.empty()) return true;
        hsize_t rows = level.pending.size() / 2;
        hsize_t new_size[2] = {level.count + rows, 2}, offset[2] = {level.count, 0}, n[2] = {rows, 2};
        if (H5Dset_extent(level.rows, new_size) < 0) return false;
        hid_t file_space = H5Dget_space(level.rows);
        hid_t memory_space = H5Screate_simple(2, n, nullptr);
        bool ok = file_space >= 0 && memory_space >= 0 &&
                  H5Sselect_hyperslab(file_space, H5S_SELECT_SET, offset, nullptr, n, nullptr) >= 0 &&
                  H5Dwrite(level.rows, H5T_NATIVE_INT32, memory_space, file_space, H5P_DEFAULT,
                           level.pending.data()) >= 0;
        if (memory_space >= 0) H5Sclose(memory_space);
        if (file_space >= 0) H5Sclose(file_space);
        if (ok) {
            level.count += rows;
            unflushed_ += level.pending.size() * sizeof(int32_t);
            level.pending.clear();
        }
        return ok;
    }

    // chNN/levels: a compound row of doubles (the bands as one array member)
    // and the zone as an enumeration A to D, described by its attributes.
    bool create_levels(Channel &ch, const LevelsLayout &layout) {
        ch.layout = layout;
        const size_t bands = layout.nominal_hz.size();
        const size_t doubles = 2 + bands + (layout.sound() ? 2 : 0) + (layout.severity() ? 1 : 0);
        const size_t size = doubles * sizeof(double) + (layout.severity() ? 1 : 0);
        ch.levels_type = H5Tcreate(H5T_COMPOUND, size);
        size_t offset = 0;
        auto add = [&](const std::string &name, hid_t type, size_t bytes) {
            H5Tinsert(ch.levels_type, name.c_str(), offset, type);
            offset += bytes;
        };
        add("time", H5T_IEEE_F64LE, 8);
        add("seconds", H5T_IEEE_F64LE, 8);
        if (bands > 0) {
            hsize_t dims = bands;
            hid_t array = H5Tarray_create2(H5T_IEEE_F64LE, 1, &dims);
            add("bands", array, 8 * bands);
            H5Tclose(array);
        }
        if (layout.sound()) {
            add(layout.leq_name(), H5T_IEEE_F64LE, 8);
            add(layout.lmax_name(), H5T_IEEE_F64LE, 8);
        }
        if (layout.severity()) {
            add("velocity_rms", H5T_IEEE_F64LE, 8);
            hid_t zones = H5Tenum_create(H5T_STD_I8LE);
            for (signed char zone = 0; zone < 4; ++zone) H5Tenum_insert(zones, zone_name(zone).c_str(), &zone);
            add("zone", zones, 1);
            H5Tclose(zones);
        }
        ch.levels = create_dataset(ch.group, "levels", ch.levels_type, levels_chunk);
        if (ch.levels < 0) return false;
        const std::string reference = "dB re " + daq_tools::json_number(layout.reference) + " " + layout.unit;
        bool ok = text_attribute(ch.levels, "units", layout.unit) &&
                  number_attribute(ch.levels, "reference", layout.reference) &&
                  number_attribute(ch.levels, "period", layout.period) &&
                  text_attribute(ch.levels, "layout",
                                 "time: seconds from the channel's first sample to the period's start; seconds: "
                                 "what the row covers; bands: level per band in " + reference +
                                     " (band_nominal_hz); " +
                                     (layout.sound() ? layout.leq_name() + ", " + layout.lmax_name() +
                                                           ": sound levels in " + reference + "; "
                                                     : std::string()) +
                                     (layout.severity() ? "velocity_rms: mm/s RMS in severity_band_hz; zone: A to D "
                                                          "against severity_limits (mm/s)"
                                                        : std::string()));
        if (ok && bands > 0)
            ok = integer_attribute(ch.levels, "fraction", layout.fraction) &&
                 numbers_attribute(ch.levels, "band_nominal_hz", layout.nominal_hz) &&
                 numbers_attribute(ch.levels, "band_exact_hz", layout.exact_hz);
        if (ok && layout.sound())
            ok = text_attribute(ch.levels, "weighting", std::string(1, layout.weighting)) &&
                 text_attribute(ch.levels, "time_weighting", std::string(1, layout.time_weighting));
        if (ok && layout.severity())
            ok = numbers_attribute(ch.levels, "severity_limits", layout.limits) &&
                 numbers_attribute(ch.levels, "severity_band_hz", {layout.severity_low_hz, layout.severity_high_hz}) &&
                 text_attribute(ch.levels, "severity_preset", layout.preset);
        return ok;
    }

    static std::vector<unsigned char> levels_rows(const Channel &ch, const std::vector<LevelsRow> &rows) {
        const size_t size = H5Tget_size(ch.levels_type);
        std::vector<unsigned char> out(size * rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const LevelsRow &row = rows[i];
            std::vector<double> values = {row.time, row.seconds};
            for (size_t b = 0; b < ch.layout.nominal_hz.size(); ++b)
                values.push_back(b < row.bands_db.size() ? row.bands_db[b] : NAN);
            if (ch.layout.sound()) values.insert(values.end(), {row.leq, row.lmax});
            if (ch.layout.severity()) values.push_back(row.velocity_rms);
            unsigned char *at = out.data() + i * size;
            std::memcpy(at, values.data(), values.size() * sizeof(double));
            if (ch.layout.severity()) at[values.size() * sizeof(double)] = static_cast<unsigned char>(std::max(row.zone, 0));
        }
        return out;
    }

    static bool numbers_attribute(hid_t where, const char *name, const std::vector<double> &values) {
        hsize_t n = values.size();
        hid_t space = H5Screate_simple(1, &n, nullptr);
        hid_t attribute = H5Acreate2(where, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT);
        bool ok = attribute >= 0 && H5Awrite(attribute, H5T_NATIVE_DOUBLE, values.data()) >= 0;
        if (attribute >= 0) H5Aclose(attribute);
        H5Sclose(space);
        return ok;
    }

    bool failed(const std::string &what, std::string &error) {
        int saved = errno;
        error = "The HDF5 recording " + path_ + " " + what + "";
        if (saved != 0) error += std::string(" (") + std::strerror(saved) + ")";
        error += ".";
        stop_writing();
        return note_flags_left(error);
    }

    // Always false.
    bool note_flags_left(std::string &error) const {
        if (flags_left_ && error.find("h5clear") == std::string::npos)
            error += " Its superblock still says it is being written (the disk took no more): read it as a "
                     "single-writer reader (h5py: swmr=True), or run h5clear -s on a copy of it.";
        return false;
    }

    // A file that failed while being created goes, with what HDF5 has of it: it holds nothing yet.
    bool abandon(const std::string &what, std::string &error) {
        failed(what, error);
        release();
        if (creating_) ::unlink(creating_path_.c_str());
        hdf5_guardian_release(creating_path_);
        creating_ = false;
        return false;
    }

    // Allocates to the file, beyond its end, the disk space the next flush may take: what was appended since
    // the last one, a new chunk of every dataset, and room for metadata. Where the file system cannot
    // allocate ahead, the flush goes on without. False (and the file stopped) when the disk is full.
    bool reserve_for_flush(std::string &error) {
        void *handle = nullptr;
        if (H5Fget_vfd_handle(file_, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return true;
        int descriptor = *static_cast<int *>(handle);
        struct stat info {};
        if (::fstat(descriptor, &info) != 0) return true;
        uint64_t chunks = gap_chunk * sizeof(GapRow);
        for (const auto &[c, ch] : channels_)
            chunks += sample_chunk * sizeof(int32_t) + record_chunk * sizeof(RecordRow) +
                      (ch.levels_type >= 0 ? levels_chunk * H5Tget_size(ch.levels_type) : 0);
        uint64_t amount = unflushed_ + chunks + flush_metadata_room;
        errno = 0;
        if (::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, info.st_size, static_cast<off_t>(amount)) == 0) return true;
        if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
        return failed("has no room for its next flush, so it holds what its last flush wrote", error);
    }

    // HDF5 prints its error stack unless told not to, on each thread that calls it.
    static void quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

    // From now on HDF5's writes of this file go to an anonymous file in memory in its place (its descriptor
    // becomes one of that file), where they succeed and vanish at the close.
    void stop_writing() {
        if (stopped_ || file_ < 0) return;
        stopped_ = true;
        void *handle = nullptr;
        if (H5Fget_vfd_handle(file_, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return;
        int descriptor = *static_cast<int *>(handle);
        int discard = ::memfd_create("daq-acquire discarded HDF5 writes", MFD_CLOEXEC);
        if (discard < 0) return;
        bool redirected = ::dup3(discard, descriptor, O_CLOEXEC) >= 0;
        ::close(discard);
        // The file on disk stays as it is now, but for its superblock: the writing of it has ended.
        const std::string &on_disk = creating_ ? creating_path_ : path_;
        std::string ignored;
        if (redirected && hdf5_write_flags_set(on_disk)) flags_left_ = !clear_hdf5_write_flags(on_disk, ignored);
    }

    static std::string utc_text(std::time_t when);

    hid_t create_table(const char *name, hid_t type, hsize_t chunk) { return create_dataset(file_, name, type, chunk); }

    // Compressed: bytes regrouped by significance (shuffle), then deflate at level 1, the fastest, which takes
    // most of what the higher levels would.
    static hid_t create_dataset(hid_t where, const char *name, hid_t type, hsize_t chunk, bool compress = false) {
        hsize_t dims = 0, max_dims = H5S_UNLIMITED;
        hid_t space = H5Screate_simple(1, &dims, &max_dims);
        hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(properties, 1, &chunk);
        if (compress && (H5Pset_shuffle(properties) < 0 || H5Pset_deflate(properties, 1) < 0)) {
            H5Pclose(properties);
            H5Sclose(space);
            return -1;
        }
        hid_t dataset = H5Dcreate2(where, name, type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
        H5Pclose(properties);
        H5Sclose(space);
        return dataset;
    }

    static bool extend(hid_t dataset, hid_t memory_type, const void *data, size_t count, hsize_t &size) {
        if (count == 0) return true;
        hsize_t new_size = size + count, offset = size, n = count;
        if (H5Dset_extent(dataset, &new_size) < 0) return false;
        hid_t file_space = H5Dget_space(dataset);
        hid_t memory_space = H5Screate_simple(1, &n, nullptr);
        bool ok = file_space >= 0 && memory_space >= 0 &&
                  H5Sselect_hyperslab(file_space, H5S_SELECT_SET, &offset, nullptr, &n, nullptr) >= 0 &&
                  H5Dwrite(dataset, memory_type, memory_space, file_space, H5P_DEFAULT, data) >= 0;
        if (memory_space >= 0) H5Sclose(memory_space);
        if (file_space >= 0) H5Sclose(file_space);
        if (ok) size = new_size;
        return ok;
    }

    // Variable-length UTF-8 text; the type lives as long as the process.
    static hid_t text_type() {
        static hid_t type = [] {
            hid_t t = H5Tcopy(H5T_C_S1);
            H5Tset_size(t, H5T_VARIABLE);
            H5Tset_cset(t, H5T_CSET_UTF8);
            return t;
        }();
        return type;
    }

    static bool rewrite_attribute(hid_t where, const char *name, hid_t memory_type, const void *value) {
        hid_t attribute = H5Aopen(where, name, H5P_DEFAULT);
        bool ok = attribute >= 0 && H5Awrite(attribute, memory_type, value) >= 0;
        if (attribute >= 0) H5Aclose(attribute);
        return ok;
    }

    static bool text_attribute(hid_t where, const char *name, const std::string &value) {
        hid_t type = text_type();
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t attribute = H5Acreate2(where, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
        const char *text = value.c_str();
        bool ok = attribute >= 0 && H5Awrite(attribute, type, &text) >= 0;
        if (attribute >= 0) H5Aclose(attribute);
        H5Sclose(space);
        return ok;
    }

    // One value of memory_type stored as file_type.
    static bool scalar_attribute(hid_t where, const char *name, hid_t file_type, hid_t memory_type,
                                 const void *value) {
        hid_t space = H5Screate(H5S_SCALAR);
        hid_t attribute = H5Acreate2(where, name, file_type, space, H5P_DEFAULT, H5P_DEFAULT);
        bool ok = attribute >= 0 && H5Awrite(attribute, memory_type, value) >= 0;
        if (attribute >= 0) H5Aclose(attribute);
        H5Sclose(space);
        return ok;
    }

    static bool number_attribute(hid_t where, const char *name, double value) {
        return scalar_attribute(where, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &value);
    }

    static bool integer_attribute(hid_t where, const char *name, int64_t value) {
        return scalar_attribute(where, name, H5T_STD_I64LE, H5T_NATIVE_INT64, &value);
    }

    static bool channel_attributes(hid_t dataset, unsigned channel, const SegmentStart &start, uint64_t first) {
        daq_tools::ChannelSpec none;
        none.channel = channel;
        const daq_tools::ChannelSpec &spec = start.setup ? start.setup->channel(channel) : none;
        bool ok = integer_attribute(dataset, "channel", channel) &&
                  text_attribute(dataset, "name", spec.display_name()) &&
                  text_attribute(dataset, "quantity", spec.quantity) &&
                  text_attribute(dataset, "units", spec.output_unit()) &&
                  number_attribute(dataset, "scale_factor", spec.in_units() ? spec.scale : 1.0) &&
                  number_attribute(dataset, "add_offset", spec.in_units() ? spec.offset : 0.0) &&
                  number_attribute(dataset, "sample_rate", start.declared_rate ? *start.declared_rate : NAN) &&
                  integer_attribute(dataset, "first_sample", static_cast<int64_t>(first)) &&
                  number_attribute(dataset, "volts_per_count", spec.volts_per_count ? *spec.volts_per_count : NAN) &&
                  number_attribute(dataset, "sensitivity", spec.sensitivity ? *spec.sensitivity : NAN) &&
                  text_attribute(dataset, "sensitivity_unit", spec.sensitivity_unit) &&
                  text_attribute(dataset, "sensor_model", spec.sensor_model) &&
                  text_attribute(dataset, "sensor_serial", spec.sensor_serial) &&
                  text_attribute(dataset, "calibration_date", spec.calibration_date);
        if (ok && spec.iepe) ok = integer_attribute(dataset, "iepe", *spec.iepe ? 1 : 0);
        if (ok && spec.coupling) ok = integer_attribute(dataset, "coupling", *spec.coupling);
        return ok;
    }

    // What the closed file holds, per channel samples and records, as a reader finds it (a failed flush may
    // have written some of its metadata); none of anything when it cannot be read.
    bool read_back() {
        held_.clear();
        for (const auto &[c, ch] : channels_) held_[c] = {0, 0};
        hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        H5Pset_file_locking(fapl, 0, 1);
        hid_t file = H5Fopen(path_.c_str(), flags_left_ ? H5F_ACC_RDONLY | H5F_ACC_SWMR_READ : H5F_ACC_RDONLY, fapl);
        H5Pclose(fapl);
        if (file < 0) return false;
        auto extent = [](hid_t group, const char *name) -> std::optional<uint64_t> {
            hid_t dataset = H5Dopen2(group, name, H5P_DEFAULT);
            if (dataset < 0) return std::nullopt;
            hid_t space = H5Dget_space(dataset);
            hsize_t size = 0;
            bool ok = space >= 0 && H5Sget_simple_extent_dims(space, &size, nullptr) == 1;
            if (space >= 0) H5Sclose(space);
            H5Dclose(dataset);
            return ok ? std::optional<uint64_t>(size) : std::nullopt;
        };
        std::map<unsigned, std::pair<uint64_t, uint64_t>> held;
        for (const auto &[c, ch] : channels_) {
            char group_name[8];
            std::snprintf(group_name, sizeof group_name, "ch%02u", c);
            hid_t group = H5Gopen2(file, group_name, H5P_DEFAULT);
            std::optional<uint64_t> samples = group >= 0 ? extent(group, "samples") : std::nullopt;
            std::optional<uint64_t> records = group >= 0 ? extent(group, "records") : std::nullopt;
            if (group >= 0) H5Gclose(group);
            if (!samples || !records) {
                H5Fclose(file);
                return false;
            }
            held[c] = {*samples, *records};
        }
        if (H5Fclose(file) < 0) return false;
        held_ = held;
        return true;
    }

    void release() {
        bool ok = true;
        for (auto &[c, ch] : channels_) {
            if (ch.samples >= 0) ok = H5Dclose(ch.samples) >= 0 && ok;
            if (ch.records >= 0) ok = H5Dclose(ch.records) >= 0 && ok;
            if (ch.levels >= 0) ok = H5Dclose(ch.levels) >= 0 && ok;
            if (ch.levels_type >= 0) H5Tclose(ch.levels_type);
            for (EnvelopeLevel &level : ch.envelope_rows)
                if (level.rows >= 0) ok = H5Dclose(level.rows) >= 0 && ok;
            if (ch.envelope >= 0) ok = H5Gclose(ch.envelope) >= 0 && ok;
            if (ch.group >= 0) ok = H5Gclose(ch.group) >= 0 && ok;
            ch = Channel{};
        }
        if (gaps_ >= 0) ok = H5Dclose(gaps_) >= 0 && ok;
        if (record_type_ >= 0) H5Tclose(record_type_);
        if (gap_type_ >= 0) H5Tclose(gap_type_);
        gaps_ = record_type_ = gap_type_ = -1;
        if (file_ >= 0) {
            ok = H5Fclose(file_) >= 0 && ok;
            // A close that failed, or went to memory after a failure, left the file on disk saying it is
            // written: it is not any more.
            const std::string &on_disk = creating_ ? creating_path_ : path_;
            std::string ignored;
            flags_left_ = hdf5_write_flags_set(on_disk) && !clear_hdf5_write_flags(on_disk, ignored);
            ok = ok && !flags_left_;
            if (!creating_) hdf5_guardian_release(path_);
        }
        file_ = -1;
        closed_ok_ = ok;
    }

    std::string name_, path_;
    std::string creating_path_; // the file's name until it is laid out
    bool creating_ = false;
    bool flags_left_ = false; // its superblock could not be told that the writing ended
    hid_t file_ = -1, gaps_ = -1, record_type_ = -1, gap_type_ = -1;
    hsize_t gap_count_ = 0;
    std::map<unsigned, Channel> channels_;
    uint64_t bytes_ = 0;
    bool closed_ok_ = true;
    bool stopped_ = false; // a write failed: the file keeps what the last flush left
    uint64_t unflushed_ = 0; // bytes appended since the last flush
    std::map<unsigned, std::pair<uint64_t, uint64_t>> held_; // read back after a failure
};

std::string Hdf5Writer::utc_text(std::time_t when) {
    return utc_iso8601(when);
}

} // namespace

std::unique_ptr<SegmentWriter> make_hdf5_writer() { return std::make_unique<Hdf5Writer>(); }

} // namespace daq_acquire
