/* A small application for the connection tests, run as a child process:
 *   exit-open HOST PORT     connects, reads one record of channel 0, prints
 *                           it and returns from main with the connection open;
 *   exit-open-logging HOST PORT  the same with a log function whose context
 *                           belongs to main, so it must not be called once
 *                           main has returned;
 *   spawn-lister HOST PORT  connects, reads one record of channel 0 (so its
 *                           dump file is open), then starts itself as
 *                           "list-fds" and returns that child's status;
 *   list-fds                prints every descriptor above 2 it has open;
 *   exit-in-log HOST PORT   connects with a log function that calls exit(7),
 *                           and reads a record whose dump file cannot be
 *                           opened, so that a line is logged.
 * Standard output stays fully buffered (a pipe), so whatever is printed only
 * arrives if the process ends normally. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "daq_sdk_ext.h"

static int open_descriptors_above_2(int print) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) return -1;
    int count = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        if (fd <= 2 || fd == dirfd(dir)) continue;
        ++count;
        if (print) {
            char target[256] = "";
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, target, sizeof target - 1);
            if (n > 0) target[n] = '\0';
            printf("inherited %d %s\n", fd, target);
        }
    }
    closedir(dir);
    return count;
}

static void close_descriptors_above_2(void) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
}

/* Connects and reads one record of channel 0 (waiting up to 10 s for it). */
static int connect_and_read(const char *host, const char *port, daq_handle *handle) {
    if (daq_connect(host, atoi(port), "user", "pass", handle) != DAQ_OK) {
        printf("connect failed\n");
        return 1;
    }
    printf("connected\n");
    daq_channel_record record;
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int32_t status = daq_get_channel_data(0, 1, &record, handle);
        if (status == DAQ_OK) {
            printf("record %06x\n", (unsigned)record.samples[0]);
            return 0;
        }
        if (status != DAQ_ERR_NO_DATA) break;
        nanosleep(&pause, NULL);
    }
    printf("no record\n");
    return 1;
}

static int main_returned = 0;

static void log_to_main(const char *line, void *context) {
    if (main_returned) {
        printf("log function called after main returned: %s", line);
        return;
    }
    ++*(int *)context;
}

static void exit_from_log(const char *line, void *context) {
    (void)context;
    printf("exiting inside the log function at: %s", line);
    exit(7);
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "list-fds") == 0) {
        open_descriptors_above_2(1);
        printf("listed\n");
        return 0;
    }
    if (argc != 4) return 2;
    daq_handle handle;
    if (strcmp(argv[1], "exit-open") == 0) return connect_and_read(argv[2], argv[3], &handle);
    if (strcmp(argv[1], "exit-open-logging") == 0) {
        int lines_logged = 0;
        daq_set_log_function(log_to_main, &lines_logged);
        const int status = connect_and_read(argv[2], argv[3], &handle);
        main_returned = 1;
        return status;
    }
    if (strcmp(argv[1], "exit-in-log") == 0) {
        char directory[] = "dump_dir_XXXXXX";
        if (mkdtemp(directory) == NULL || daq_set_dump_directory(directory) != DAQ_OK) return 1;
        rmdir(directory);
        daq_set_log_function(exit_from_log, NULL);
        if (connect_and_read(argv[2], argv[3], &handle) != 0) return 1;
        const struct timespec pause = {0, 10 * 1000 * 1000};
        for (int i = 0; i < 2000; ++i) nanosleep(&pause, NULL);
        printf("the log function's exit did not end the process\n");
        return 3;
    }
    if (strcmp(argv[1], "spawn-lister") == 0) {
        close_descriptors_above_2(); /* whatever the test process left open */
        if (connect_and_read(argv[2], argv[3], &handle) != 0) return 1;
        printf("library descriptors %d\n", open_descriptors_above_2(0));
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", argv[0], "list-fds", (char *)NULL);
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return 1;
        daq_disconnect(&handle);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return 2;
}
