// The HDF5 recordings are written in single-writer/multiple-reader mode: while
// a file is written its superblock says so, and HDF5 (h5py, h5dump) refuses
// to open it but as a reader of that mode. A run that ends without closing a
// file (killed, or its writer stuck in a write) would leave it saying so.
//
// The guardian is a small process forked at the start, before any thread,
// that the writers tell each file they create, open and close. When the tool
// ends, however it ends (SIGKILL too), the guardian's end of their socket
// reads end of file: it then clears the write flags of every file not closed
// and removes every file whose creation did not finish (it holds no samples
// yet), and exits. It runs in a session of its own, so a Ctrl-C sent to the
// tool's process group does not end it first; a kill of every process at
// once (a container's or a service's cgroup, a power loss) still leaves the
// flags set, for `h5clear -s FILE` to clear.
//
// POSIX only: the Windows build writes no HDF5.
#pragma once

#include <string>
#include <sys/types.h>

namespace daq_acquire {

// Clears the write flags (opened for writing, for single-writer writing) of the HDF5 file's superblock of
// version 2 or 3, with its checksum; a superblock without them set, or of a version without such flags, is
// left as it is. False and a sentence when the file is not one to touch (not HDF5, a checksum that does not
// match) or cannot be written.
bool clear_hdf5_write_flags(const std::string &path, std::string &error);

// Whether the file's superblock says it is open for writing (false too when it cannot be read).
bool hdf5_write_flags_set(const std::string &path);

// Forks the guardian. Call before any thread exists. Its process id, or -1 (with errno) when it could not
// be started, in which case the calls below do nothing.
pid_t start_hdf5_guardian();

// What the writers tell it (absolute paths; from any thread). A file being created: removed if the tool ends
// before it is watched. A file written: its flags are cleared if the tool ends before it is released.
void hdf5_guardian_creating(const std::string &path);
void hdf5_guardian_watch(const std::string &path);
void hdf5_guardian_release(const std::string &path);

// At the tool's end: lets the guardian do its work now and waits (a few seconds at most) until it has, so
// that whoever sees the tool end finds its files readable.
void finish_hdf5_guardian();

} // namespace daq_acquire
