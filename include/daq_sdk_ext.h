/*
 * daq_sdk extensions: what applications need beyond the nineteen calls of
 * daq_sdk.h. Partial reads with time limits, one thread for all channels,
 * statistics, control over dump files and log lines, status texts.
 *
 * Nothing here changes a default of daq_sdk.h: a program that never calls
 * these functions behaves exactly as before. Usable from C99 and C++.
 */
#ifndef DAQ_SDK_EXT_H
#define DAQ_SDK_EXT_H

#include "daq_sdk.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An argument of an extension call is unusable; the nineteen never return it. */
#define DAQ_ERR_ARGUMENT (-10)

/* A short text naming the status and what it means, e.g.
 * "DAQ_ERR_LINK: a request could not be sent ..."; "unknown status" for any
 * other value. Static text, never NULL. */
DAQ_API const char *daq_strerror(int32_t status);

/* The library's version, "MAJOR.MINOR.PATCH". Static text. */
DAQ_API const char *daq_version(void);

/* Waits until the channel holds at least min_count records (0 counts as 1),
 * until timeout_ms have passed (0: no wait; negative: no time limit), until
 * the queue is cleared or until the connection ends; then takes what is
 * queued, oldest first, up to max_count records into out, stores their number
 * in *taken and writes them to the channel's dump file as daq_get_channel_data
 * does. DAQ_OK when at least one record was taken, DAQ_ERR_NO_DATA when none.
 * Refusals, in this order: DAQ_ERR_HANDLE, DAQ_ERR_CHANNEL, DAQ_ERR_ARGUMENT
 * (null out or taken, max_count 0, min_count above max_count or above the
 * queue capacity, daq_get_buffer_size(), which no queue can ever hold).
 * After the device has ended the data connection the handle of that
 * connection is still accepted, without waiting, until daq_disconnect or the
 * next daq_connect, so that every queued record can be taken.
 * A waiting call is woken only once the channel holds min_count records
 * (never once per record, nor when another reader of the channel is served),
 * or by a clear or the end of the connection. A refused call writes neither out
 * nor *taken and names no channel for the overflow line; any other call
 * counts as a read of the channel for it, as daq_get_channel_data does. */
DAQ_API int32_t daq_read_channel(uint32_t channel, uint32_t min_count, uint32_t max_count,
                                 int32_t timeout_ms, daq_channel_record *out, uint32_t *taken,
                                 const daq_handle *handle);

/* Waits until any channel of channel_mask (bit c for channel c) holds at
 * least min_count records (0 counts as 1), until timeout_ms have passed (as
 * for daq_read_channel), until one of those queues is cleared, or until the
 * connection ends. *ready_mask gets every channel of the mask that holds
 * min_count records (0 when none). DAQ_OK when any is ready, DAQ_ERR_NO_DATA
 * when none. DAQ_ERR_HANDLE first (accepted after the end of the data
 * connection as for daq_read_channel), then DAQ_ERR_ARGUMENT (mask 0 or bits
 * above 11, null ready_mask, min_count above the queue capacity). Nothing is taken from the queues.
 * The data receiver wakes such a waiter at most once per packet, after the
 * packet's records are all queued, so one thread can serve all twelve
 * channels with daq_wait_channels and daq_read_channel(..., 0, ...). */
DAQ_API int32_t daq_wait_channels(uint32_t channel_mask, uint32_t min_count, int32_t timeout_ms,
                                  uint32_t *ready_mask, const daq_handle *handle);

typedef struct daq_channel_stats {
    uint64_t records_queued;   /* appended to the queue */
    uint64_t records_read;     /* handed to the application (either read call) */
    uint64_t records_dropped;  /* oldest records dropped because the queue was full */
    uint64_t records_lost;     /* records that could not be stored: no memory */
    uint64_t dump_samples;     /* samples written to the channel's dump files */
    uint64_t dump_errors;      /* batches whose text did not reach a dump file whole (open or write failed; none of their text stays in the file), and dump files whose close failed */
    uint32_t queued;           /* records in the queue now */
    uint32_t queued_peak;      /* most records queued at once */
} daq_channel_stats;

typedef struct daq_stats {
    uint32_t size;             /* set by the caller to sizeof(daq_stats); the library fills at most that many bytes */
    uint32_t data_connected;   /* 1 while the data connection is live */
    uint64_t data_bytes;       /* bytes read from the data connection */
    uint64_t data_packets;     /* packets of kinds 1, 2 and 3 */
    uint64_t data_frames;      /* frames decoded */
    uint64_t runs;             /* run-start packets (kind 3) */
    uint64_t bytes_skipped;    /* bytes of headers without the marker */
    uint64_t packets_skipped;  /* headers of other kinds, and payloads for which no buffer could be had */
    uint64_t commands_sent;    /* configuration requests sent (the login is not counted) */
    uint64_t commands_refused; /* answered 400 */
    uint64_t commands_unanswered; /* no 200 or 400 in time, or not sent */
    uint64_t keepalives_answered;
    uint64_t data_idle_ms;     /* milliseconds since the last data packet (since daq_connect if none) */
    daq_channel_stats channel[DAQ_CHANNELS];
    /* Records thrown away by daq_clear_buffer, per channel, so that for each
     * channel records_queued = records_read + records_dropped +
     * records_cleared + queued while the connection runs. Placed after the
     * channel array so that every earlier field keeps its offset: a caller
     * whose size ends before it gets everything else. */
    uint64_t records_cleared[DAQ_CHANNELS];
    /* Data packets whose payload the data connection ended before it was
     * whole: none of their frames was decoded (their bytes that came are not
     * in data_bytes). */
    uint64_t packets_truncated;
    /* 1 while the command connection is live (its receiver has not found it
     * broken); after the end of a connection 0. */
    uint32_t command_connected;
    uint32_t reserved;
} daq_stats;

/* Fills *stats with the counters of the current connection, or of the last
 * one after it ended, until the next daq_connect resets them (all zero before
 * any). DAQ_ERR_ARGUMENT for a null pointer or a size below 8. On DAQ_OK
 * size holds the number of bytes filled: the smaller of the caller's size
 * and the library's sizeof(daq_stats). The counters are read one by one
 * while the connection runs, so they need not agree to the record. */
DAQ_API int32_t daq_get_stats(daq_stats *stats);

/* Dump files opened from now on go to path, an existing directory (else
 * DAQ_ERR_ARGUMENT and nothing changes); NULL: the working directory (the
 * default). A relative path names the directory as of this call: later
 * changes of the working directory do not move it. Files already open stay
 * open until their channel begins its next file. */
DAQ_API int32_t daq_set_dump_directory(const char *path);

/* 1 (the default; any value but 0): dump files as daq_sdk.h describes.
 * 0: the open dump files are flushed and closed before the call returns, and
 * batches handed out meanwhile are written nowhere (nor logged as run
 * changes). Enabling again starts new files by the naming rule. */
DAQ_API void daq_set_dump_enabled(int32_t enabled);

/* Receives each log line, complete with its "\n", instead of standard output;
 * one call at a time, with the context given here, on a thread of the
 * library's log path (never on the thread that logged the line, and never
 * while the library holds a lock of its own), so the function may take the
 * application's own locks even while the application holds them around
 * library calls. Lines wait in a queue of 1024; lines that find it full are
 * lost, and the function is then given one line saying how many ("N log
 * lines lost: the log function did not keep up."). The line is valid during
 * the call only. The function must not call the library. NULL restores
 * standard output. This call waits up to about a second for the lines logged
 * before it to reach the function they were logged for; the lines a slow
 * function has not taken by then go to the new destination instead. Once it
 * has returned, the previous function is neither running (a call under way
 * is waited for) nor called again: so call it (with NULL, say)
 * before the function's context goes, and not while holding what the
 * function waits for. A process that ends with a connection open logs the
 * lines of its take-down at exit, and any still queued, to standard output:
 * the function's context may be gone by then. exit() may be called from
 * inside the function. */
typedef void (*daq_log_function)(const char *line, void *context);
DAQ_API void daq_set_log_function(daq_log_function function, void *context);

/* All setters above can be called at any time, from any thread, connected or not. */

/* ---- Signal features and envelopes ------------------------------------
 * Pure functions over arrays of samples: no connection, any thread, any
 * time. Each value is scale * sample + offset (1 and 0 give counts); scale
 * and offset must be finite. Non-finite float or double samples (NaN or
 * infinite, as gaps are marked) are left out. */

typedef struct daq_features {
    double rms;          /* root mean square of the values */
    double ac_rms;       /* root mean square about the mean (the standard deviation) */
    double peak;         /* largest absolute value */
    double crest_factor; /* peak / rms; 0 when rms is 0 */
    double mean;
    double minimum;
    double maximum;
    uint64_t count;      /* samples that entered the figures */
} daq_features;

/* Fills *out with the features of samples[0..count). DAQ_OK; DAQ_ERR_NO_DATA
 * (and *out all zero) when no sample entered them (count 0, or only
 * non-finite values); DAQ_ERR_ARGUMENT (nothing written) for a null out, null
 * samples with count above 0, or a non-finite scale or offset. */
DAQ_API int32_t daq_features_int32(const int32_t *samples, size_t count, double scale, double offset,
                                   daq_features *out);
DAQ_API int32_t daq_features_float(const float *samples, size_t count, double scale, double offset,
                                   daq_features *out);
DAQ_API int32_t daq_features_double(const double *samples, size_t count, double scale, double offset,
                                    daq_features *out);

/* The min/max envelope of samples[0..count) in buckets buckets: bucket b
 * covers samples b * count / buckets up to (b + 1) * count / buckets
 * (integer division, the end excluded), so each sample is in exactly one
 * bucket and a peak is never lost. minima[b] and maxima[b] get the smallest
 * and largest value of bucket b (NaN for a bucket without a finite sample).
 * DAQ_OK; DAQ_ERR_ARGUMENT (nothing written) for a null pointer, buckets 0,
 * buckets above count or above 2^32 - 1, or a non-finite scale or offset. */
DAQ_API int32_t daq_envelope_int32(const int32_t *samples, size_t count, size_t buckets, double scale,
                                   double offset, double *minima, double *maxima);
DAQ_API int32_t daq_envelope_float(const float *samples, size_t count, size_t buckets, double scale,
                                   double offset, double *minima, double *maxima);
DAQ_API int32_t daq_envelope_double(const double *samples, size_t count, size_t buckets, double scale,
                                    double offset, double *minima, double *maxima);

/* ---- Levels: integration, fractional-octave bands, sound levels, severity
 * Processors with state, fed blocks of samples in order: the results are the
 * same however the samples are split into blocks (one block, or one sample
 * at a time). Each value is scale * sample + offset, as for the features;
 * scale and offset must be finite. A non-finite float or double sample (a
 * gap mark) is left out: the processor's state does not advance over it;
 * so is a value beyond 1e100 in size, which no measurement gives and whose
 * squares could overflow.
 * A processor knows nothing of connections or files; one thread at a time
 * may use it. Every *_create call gives a processor that *_destroy frees
 * (NULL is accepted and ignored); *_reset brings it back to its state
 * after creation. Rates are samples per second, 1000 to 1048576. */

#define DAQ_ERR_MEMORY (-15) /* a processor could not be created: no memory */

/* 20 log10(rms / reference): the level in dB of an RMS value (or a peak)
 * against a reference (20e-6 for Pa). -INFINITY for rms 0; NaN when either
 * is negative or not finite, or the reference is 0. */
DAQ_API double daq_level_db(double rms, double reference);

/* Integration of acceleration to velocity or to displacement, with a
 * Butterworth high-pass whose corner is a parameter (second order for
 * velocity, fourth for displacement), so that an offset or a slow drift of
 * the input never accumulates. A sine of amplitude A at f comes out as
 * A / (2 pi f) (displacement: A / (2 pi f)^2) within 0.5 % from 4 x corner
 * (displacement: 8 x corner) up to rate / 10. Units: those of the input
 * times seconds (m/s from m/s^2), times seconds squared for displacement. */
#define DAQ_INTEGRATE_VELOCITY 1u
#define DAQ_INTEGRATE_DISPLACEMENT 2u
#define DAQ_INTEGRATE_DEFAULT_CORNER_HZ 10.0

typedef struct daq_integrator daq_integrator;

/* DAQ_ERR_ARGUMENT for a null out, a rate outside 1000 to 1048576, an
 * unknown `to`, or a corner that is not finite, not above 0 or above
 * rate / 40 (0 is not accepted: pass DAQ_INTEGRATE_DEFAULT_CORNER_HZ);
 * DAQ_ERR_MEMORY when no memory could be had. */
DAQ_API int32_t daq_integrator_create(double rate, uint32_t to, double corner_hz, daq_integrator **out);
/* Writes out[0..count): the integral at each input sample (NaN where the
 * input sample was not finite). DAQ_ERR_ARGUMENT (nothing written) for a
 * null processor, null samples or out with count above 0, or a non-finite
 * scale or offset. */
DAQ_API int32_t daq_integrator_feed_int32(daq_integrator *integrator, const int32_t *samples, size_t count,
                                          double scale, double offset, double *out);
DAQ_API int32_t daq_integrator_feed_float(daq_integrator *integrator, const float *samples, size_t count,
                                          double scale, double offset, double *out);
DAQ_API int32_t daq_integrator_feed_double(daq_integrator *integrator, const double *samples, size_t count,
                                           double scale, double offset, double *out);
DAQ_API void daq_integrator_reset(daq_integrator *integrator);
DAQ_API void daq_integrator_destroy(daq_integrator *integrator);

/* Fractional-octave band levels: a bank of 1/1 or 1/3 octave band filters
 * with base-10 mid-band frequencies, exact = 1000 * 10^(3x / (10 b)) Hz for
 * band number x and fraction b, each meeting the class 1 acceptance limits
 * of relative attenuation. Bands low in the rate's range run at a rate
 * halved as often as they allow, so that they are as stable as the top
 * ones. */
#define DAQ_BANDS_OCTAVE 1u
#define DAQ_BANDS_THIRD_OCTAVE 3u
#define DAQ_BANDS_MAX 64u

typedef struct daq_bands_config {
    uint32_t size;          /* sizeof(daq_bands_config) */
    uint32_t fraction;      /* DAQ_BANDS_OCTAVE or DAQ_BANDS_THIRD_OCTAVE */
    double rate;            /* samples per second */
    double low_hz;          /* the lowest band is the one whose exact mid-band frequency is nearest (20 for sound, 1 for vibration); 0: 20 */
    double high_hz;         /* the highest likewise; 0: the highest band the rate allows (daq_bands_info tells which) */
    double time_constant_s; /* 0: each take gives the linear average since the previous take; above 0: exponential time weighting with this time constant, and a take gives the weighted value at that sample */
} daq_bands_config;

typedef struct daq_band_info {
    int32_t number;      /* x in the formula above: 0 is the 1 kHz band of either fraction */
    uint32_t decimation; /* the band's filter runs at rate / decimation */
    double exact_hz;     /* exact mid-band frequency */
    double nominal_hz;   /* nominal mid-band frequency, as bands are labelled (20, 25, 31.5 ...) */
    double lower_hz;     /* band-edge frequencies: exact * 10^(-+3 / (20 b)) */
    double upper_hz;
} daq_band_info;

typedef struct daq_bands daq_bands;

/* DAQ_ERR_ARGUMENT for a null config or out, size not sizeof(daq_bands_config),
 * a fraction other than 1 or 3, a rate outside 1000 to 1048576, limits not
 * finite or negative, a high limit below the low one, no band between them
 * that the rate allows, more than DAQ_BANDS_MAX bands, or a negative or
 * non-finite time constant; DAQ_ERR_MEMORY. */
DAQ_API int32_t daq_bands_create(const daq_bands_config *config, daq_bands **out);
/* Number of bands, lowest first; 0 for a null bank. */
DAQ_API uint32_t daq_bands_count(const daq_bands *bank);
/* DAQ_ERR_ARGUMENT for a null bank or out, or a band at or past the count. */
DAQ_API int32_t daq_bands_info(const daq_bands *bank, uint32_t band, daq_band_info *out);
/* DAQ_ERR_ARGUMENT (nothing consumed) for a null bank, null samples with
 * count above 0, or a non-finite scale or offset. */
DAQ_API int32_t daq_bands_feed_int32(daq_bands *bank, const int32_t *samples, size_t count, double scale,
                                     double offset);
DAQ_API int32_t daq_bands_feed_float(daq_bands *bank, const float *samples, size_t count, double scale,
                                     double offset);
DAQ_API int32_t daq_bands_feed_double(daq_bands *bank, const double *samples, size_t count, double scale,
                                      double offset);
/* rms[0..count) gets each band's RMS in the input's units: with linear
 * averaging over the samples fed since the previous take (or creation or
 * reset), which this take then starts again; with exponential weighting the
 * weighted value now. A band whose decimated filter has had no sample yet
 * gives 0. DAQ_OK; DAQ_ERR_NO_DATA (rms all 0) when no sample was fed since
 * the previous take; DAQ_ERR_ARGUMENT (nothing written) for a null bank or
 * rms, or room below the band count. */
DAQ_API int32_t daq_bands_take(daq_bands *bank, double *rms, uint32_t room);
DAQ_API void daq_bands_reset(daq_bands *bank);
DAQ_API void daq_bands_destroy(daq_bands *bank);

/* Sound level meter: frequency weighting A, C or Z (class 1 acceptance limits at
 * every nominal frequency below 0.45 x rate, normalised to 0 dB at 1 kHz),
 * the time weightings F (125 ms) and S (1 s) of the weighted signal, its
 * equivalent continuous level (Leq), the maximum and minimum of the
 * time-weighted levels, and the C-weighted peak, all in dB re the
 * reference (20e-6 for a channel in Pa). */
#define DAQ_WEIGHTING_Z 0u
#define DAQ_WEIGHTING_A 1u
#define DAQ_WEIGHTING_C 2u
#define DAQ_SOUND_REFERENCE_PA 20e-6
/* The weightings are defined against 1 kHz, which a rate must hold well below its Nyquist frequency. */
#define DAQ_SOUND_LOWEST_RATE 8000.0

typedef struct daq_sound_meter daq_sound_meter;

typedef struct daq_sound_levels {
    double leq;        /* equivalent continuous level of the samples since the previous take */
    double fast;       /* F time-weighted level at the last sample */
    double slow;       /* S time-weighted level at the last sample */
    double fast_max;   /* largest and smallest F level since the previous take */
    double fast_min;
    double slow_max;   /* the same for S */
    double slow_min;
    double peak_c;     /* largest absolute C-weighted value since the previous take, as a level */
    double seconds;    /* duration of the samples since the previous take */
    uint64_t count;    /* samples since the previous take */
    uint32_t fast_settled; /* 1 once F has run 10 time constants since creation or reset: before, its minimum is the level's rise from silence */
    uint32_t slow_settled; /* the same for S */
} daq_sound_levels;

/* DAQ_ERR_ARGUMENT for a null out, a rate outside DAQ_SOUND_LOWEST_RATE to
 * 1048576, an unknown weighting, or a reference not finite or not above 0;
 * DAQ_ERR_MEMORY. */
DAQ_API int32_t daq_sound_meter_create(double rate, uint32_t weighting, double reference,
                                       daq_sound_meter **out);
/* Feeds samples; fast and slow (either may be NULL) get the F and S levels
 * at each sample (where the sample was not finite: the level held from
 * before it). DAQ_ERR_ARGUMENT (nothing consumed) for a null meter, null
 * samples with count above 0, or a non-finite scale or offset. */
DAQ_API int32_t daq_sound_meter_feed_int32(daq_sound_meter *meter, const int32_t *samples, size_t count,
                                           double scale, double offset, double *fast, double *slow);
DAQ_API int32_t daq_sound_meter_feed_float(daq_sound_meter *meter, const float *samples, size_t count,
                                           double scale, double offset, double *fast, double *slow);
DAQ_API int32_t daq_sound_meter_feed_double(daq_sound_meter *meter, const double *samples, size_t count,
                                            double scale, double offset, double *fast, double *slow);
/* Fills *out with the levels since the previous take (or creation or reset)
 * and starts the next period. Silence gives -INFINITY. DAQ_OK;
 * DAQ_ERR_NO_DATA when no sample came since the previous take (*out then
 * holds fast and slow now, the rest -INFINITY and 0); DAQ_ERR_ARGUMENT for
 * a null meter or out. */
DAQ_API int32_t daq_sound_meter_take(daq_sound_meter *meter, daq_sound_levels *out);
DAQ_API void daq_sound_meter_reset(daq_sound_meter *meter);
DAQ_API void daq_sound_meter_destroy(daq_sound_meter *meter);

/* Machine vibration severity: the broadband RMS velocity in a band (10 Hz
 * to 1 kHz unless the caller gives one) and its evaluation zone A (0) to
 * D (3) against three boundaries A/B, B/C, C/D. */
#define DAQ_SEVERITY_FROM_ACCELERATION 0u
#define DAQ_SEVERITY_FROM_VELOCITY 1u
#define DAQ_ZONE_A 0u
#define DAQ_ZONE_B 1u
#define DAQ_ZONE_C 2u
#define DAQ_ZONE_D 3u

typedef struct daq_severity_config {
    uint32_t size;          /* sizeof(daq_severity_config) */
    uint32_t input;         /* DAQ_SEVERITY_FROM_ACCELERATION (integrated here) or _FROM_VELOCITY */
    double rate;
    double low_hz;          /* band of the RMS: Butterworth edges (second order each); 0 and 0: 10 and 1000 */
    double high_hz;
    double velocity_scale;  /* multiplies the velocity (input units, times s when integrated) into the boundaries' units: 1000 for m/s^2 against mm/s; 0: 1 */
    double boundaries[3];   /* A/B, B/C, C/D, ascending and above 0 */
} daq_severity_config;

typedef struct daq_severity_result {
    double rms;             /* RMS velocity since the previous take, in the boundaries' units */
    uint32_t zone;          /* DAQ_ZONE_*: A below A/B, B from A/B, C from B/C, D from C/D */
    uint32_t previous_zone; /* the zone of the previous take with samples (the same zone at the first) */
    uint32_t changed;       /* 1 when zone differs from previous_zone: an event */
    uint32_t reserved;
    uint64_t count;         /* samples since the previous take */
} daq_severity_result;

typedef struct daq_severity daq_severity;

/* The boundaries (mm/s RMS) of a named preset, "iso10816-3:group1:rigid",
 * "iso10816-3:group1:flexible", "iso10816-3:group2:rigid" or
 * "iso10816-3:group2:flexible" (machine groups and foundations of
 * ISO 10816-3, Table A.1 and A.2). DAQ_ERR_ARGUMENT for a null pointer or an
 * unknown name (nothing written). */
DAQ_API int32_t daq_severity_preset(const char *name, double boundaries[3]);
/* The name of preset index (0, 1, ...); NULL past the last. Static text. */
DAQ_API const char *daq_severity_preset_name(uint32_t index);
/* DAQ_ERR_ARGUMENT for a null config or out, wrong size, unknown input, a
 * rate outside 1000 to 1048576, a band not 0 < low < high <= rate / 2.5,
 * a negative or non-finite scale, or boundaries not finite, ascending and
 * above 0; DAQ_ERR_MEMORY. */
DAQ_API int32_t daq_severity_create(const daq_severity_config *config, daq_severity **out);
DAQ_API int32_t daq_severity_feed_int32(daq_severity *severity, const int32_t *samples, size_t count,
                                        double scale, double offset);
DAQ_API int32_t daq_severity_feed_float(daq_severity *severity, const float *samples, size_t count,
                                        double scale, double offset);
DAQ_API int32_t daq_severity_feed_double(daq_severity *severity, const double *samples, size_t count,
                                         double scale, double offset);
/* Fills *out for the samples since the previous take and starts the next
 * period. DAQ_OK; DAQ_ERR_NO_DATA when none came (rms 0, zone and
 * previous_zone the last zone, changed 0); DAQ_ERR_ARGUMENT for a null
 * processor or out. */
DAQ_API int32_t daq_severity_take(daq_severity *severity, daq_severity_result *out);
DAQ_API void daq_severity_reset(daq_severity *severity);
DAQ_API void daq_severity_destroy(daq_severity *severity);

/* ---- Triggered capture --------------------------------------------------
 * A capture watches one channel for a level crossing and hands out, for
 * every crossing, a window of samples of each captured channel around it:
 * pre_samples before the trigger sample and post_samples from it on. One
 * thread of the library reads the captured channels while the capture is
 * armed; the application's own reads of those channels (daq_get_channel_data,
 * daq_read_channel) and daq_clear_buffer on them are refused meanwhile with
 * DAQ_ERR_CAPTURING, and the capture's reads write no dump files. Channels
 * that no capture holds behave as ever; with no capture armed nothing changes.
 *
 * Samples are the signed 24-bit values (two's complement) as int32. Every
 * sample has an index: its place in its channel since the run began (0 for
 * the first sample after the run-start packet; before the first run of the
 * connection, since daq_connect). Windows of different channels are aligned
 * by that index, so the capture assumes that all captured channels sample
 * at the same rate. Records the queue dropped keep their place: the indices
 * after them stay right, and a window they fall into is flagged. */

#define DAQ_ERR_CAPTURING (-11) /* the channel is held by an armed capture, or a capture is armed already */
#define DAQ_ERR_DISARMED (-12)  /* no capture is armed: disarmed, or it has made all its events */
#define DAQ_ERR_CLEARED (-13)   /* daq_capture_clear threw the events away during the wait */
#define DAQ_ERR_ENDED (-14)     /* the device ended the data connection; no further event will come */

#define DAQ_SLOPE_RISING 0u  /* a sample at or above the level after one below level - hysteresis */
#define DAQ_SLOPE_FALLING 1u /* a sample at or below the level after one above level + hysteresis */
#define DAQ_SLOPE_EITHER 2u

/* Longest window, pre_samples + post_samples. */
#define DAQ_CAPTURE_MAX_WINDOW 1048576u
/* Events kept for the application when queue_events is 0. */
#define DAQ_CAPTURE_DEFAULT_QUEUE 16u
/* Most events kept (queue_events), and most samples they may hold together:
 * queue_events (or the default) times the captured channels times
 * pre_samples + post_samples, 1 GiB of int32. The default queue always fits. */
#define DAQ_CAPTURE_MAX_QUEUE 65536u
#define DAQ_CAPTURE_MAX_QUEUED_SAMPLES 268435456u

typedef struct daq_capture_config {
    uint32_t size;            /* sizeof(daq_capture_config) */
    uint32_t channel_mask;    /* channels captured, bit c for channel c (the trigger channel need not be one) */
    uint32_t trigger_channel; /* 0 to 11 */
    uint32_t slope;           /* DAQ_SLOPE_* */
    int32_t level;            /* counts, -8388608 to 8388607 */
    uint32_t hysteresis;      /* counts, 0 to 16777215: a crossing counts only once the signal was past level -/+ this */
    uint32_t pre_samples;     /* history before the trigger sample */
    uint32_t post_samples;    /* samples from the trigger sample on, 1 or more */
    uint32_t holdoff_samples; /* after an event's last sample, samples in which no crossing counts */
    uint32_t events;          /* 1: single; N: up to N events; 0: continuous */
    uint32_t queue_events;    /* complete events kept until taken (0: DAQ_CAPTURE_DEFAULT_QUEUE; at most DAQ_CAPTURE_MAX_QUEUE and DAQ_CAPTURE_MAX_QUEUED_SAMPLES); beyond, the oldest is dropped and counted */
    uint32_t reserved;        /* 0 */
} daq_capture_config;

/* Flags of a window (and, OR-ed together, of its event). */
#define DAQ_CAPTURE_SHORT_PRE 0x01u   /* fewer pre-trigger samples than asked: the run, or the capture, began later */
#define DAQ_CAPTURE_DROPPED 0x02u     /* records of this channel were dropped (queue full) inside the window; their samples read 0 */
#define DAQ_CAPTURE_RUN_CHANGED 0x04u /* a new run began inside the window, which ends there */
#define DAQ_CAPTURE_CUT 0x08u         /* the window ends early: disarm, the end of the connection, or no samples of the channel came */
#define DAQ_CAPTURE_SOFTWARE 0x10u    /* event only: made by daq_capture_force */

typedef struct daq_capture_window {
    uint32_t channel;
    uint32_t flags;          /* DAQ_CAPTURE_* */
    uint64_t trigger_index;  /* index of the trigger sample (the same in every window of an event) */
    uint64_t first_index;    /* index of the window's first sample */
    uint32_t count;          /* samples in the window: pre + post unless a flag says why not */
    uint32_t offset;         /* where they start in the caller's sample array */
} daq_capture_window;

typedef struct daq_capture_event {
    uint32_t size;           /* set by the caller to sizeof(daq_capture_event) */
    uint32_t flags;          /* every window's flags OR-ed, plus DAQ_CAPTURE_SOFTWARE */
    uint64_t number;         /* 1 for the first event since the capture was armed */
    uint64_t trigger_index;  /* index of the trigger sample */
    uint64_t run;            /* run of the trigger: run-start packets since daq_connect (daq_stats.runs) when its record was queued */
    int64_t detected_us;     /* calendar time when the capture found the trigger, microseconds since the Unix epoch */
    uint64_t events_lost;    /* events dropped so far because the application did not take them in time */
    uint32_t window_count;   /* windows filled: one per captured channel, in channel order */
    uint32_t window_length;  /* pre + post: the room each window takes in the sample array */
    daq_capture_window window[DAQ_CHANNELS];
} daq_capture_event;

/* Arms a capture on the open connection and starts its thread.
 * DAQ_ERR_HANDLE; DAQ_ERR_ARGUMENT (null config, size not
 * sizeof(daq_capture_config), no channel or one above 11, trigger channel
 * above 11, slope, level or hysteresis out of range, post 0, window above
 * DAQ_CAPTURE_MAX_WINDOW, queue_events above DAQ_CAPTURE_MAX_QUEUE or the
 * queue's samples above DAQ_CAPTURE_MAX_QUEUED_SAMPLES, reserved not 0);
 * DAQ_ERR_CAPTURING when a capture
 * is armed already; DAQ_ERR_THREAD when no thread or memory could be had.
 * Records queued before the call are history: they count as pre-trigger
 * samples and may hold crossings. */
DAQ_API int32_t daq_capture_arm(const daq_capture_config *config, const daq_handle *handle);

/* Waits up to timeout_ms (0: no wait; negative: no limit) for the next
 * complete event, oldest first, and takes it: *event describes it and
 * samples[window[i].offset ...] holds the samples of window i. sample_room
 * is the number of int32 in samples and must be at least
 * window_count * window_length (the captured channels times pre + post).
 * DAQ_OK: an event was taken. DAQ_ERR_NO_DATA: none came in time.
 * DAQ_ERR_DISARMED: no capture is armed and no event is left (disarmed, or
 * all its events have been taken). DAQ_ERR_CLEARED: daq_capture_clear ran
 * during the wait. DAQ_ERR_ENDED: the device ended the data connection and
 * every event is taken. DAQ_ERR_HANDLE: the handle does not name the
 * connection (also for a wait that daq_disconnect ended). DAQ_ERR_ARGUMENT:
 * null event or samples, event->size not sizeof(daq_capture_event), room too
 * small (the event stays queued). Any number of threads may wait. */
DAQ_API int32_t daq_capture_wait(int32_t timeout_ms, daq_capture_event *event, int32_t *samples,
                                 uint32_t sample_room, const daq_handle *handle);

/* Makes an event now: its trigger is the first sample of the trigger channel
 * that the library receives after the call (however far behind the
 * capture's reading is; when that sample's record was dropped, the first
 * one after it that the capture gets). It counts toward the events of the
 * capture and is flagged DAQ_CAPTURE_SOFTWARE; once accepted it always gets
 * its event. DAQ_ERR_HANDLE; DAQ_ERR_DISARMED when no capture is armed, or
 * when it has begun all its events (the last may still be on its way). */
DAQ_API int32_t daq_capture_force(const daq_handle *handle);

/* Throws away the complete events not yet taken and the windows still being
 * filled; the detector starts afresh (a crossing counts once the signal has
 * been past the level again). Waiting calls return DAQ_ERR_CLEARED. Also
 * after the capture has finished, ended or been disarmed, while events of it
 * are still queued. DAQ_ERR_HANDLE; DAQ_ERR_DISARMED when no capture is
 * armed and no event of one is queued. */
DAQ_API int32_t daq_capture_clear(const daq_handle *handle);

/* Stops the capture and its thread: windows still being filled are thrown
 * away, complete events stay to be taken, the captured channels are the
 * application's again (holding the records that came after the capture's
 * last read). Waiting calls return DAQ_ERR_DISARMED once no event is left.
 * DAQ_ERR_HANDLE; DAQ_ERR_DISARMED when none is armed. daq_disconnect and
 * the end of the connection end a capture too. */
DAQ_API int32_t daq_capture_disarm(const daq_handle *handle);

/* ---- The facts of a record stream ---------------------------------------
 * What the records of one channel say about themselves, worked out the same
 * way by every reader: the index of each batch's first sample in the
 * channel's samples of the run, the records missing by the frame counter
 * (frame head word 0, 28 bits, counts frames; the smallest advance seen
 * between two records of a run is one record's step, and a larger one means
 * records missing), where a new run begins (a run marker, sequence number
 * 0xFFFF or 0xFFFE, other than the record before: the counter and the
 * device clock start afresh), and the sample rate measured over the records
 * (of the device's clock when frame head word 1 behaves as one, else of the
 * wall clock of the batches).
 * Pure: needs no connection. One stream per channel; a stream is not for
 * two threads at once. */

typedef struct daq_record_stream daq_record_stream;

/* Where a measured rate comes from. */
#define DAQ_RATE_NONE 0        /* not measured yet */
#define DAQ_RATE_DEVICE_TIME 1 /* frame head word 1 read as microseconds (it advances with every record and
                                  agrees with the wall clock within 10 %) */
#define DAQ_RATE_WALL_TIME 2   /* the wall clock between the first and the last batch */

/* Records missing before the record at index `record` of the batch. */
typedef struct daq_stream_gap {
    uint32_t record;
    uint32_t frame_head0_before;
    uint32_t frame_head0_after;
    uint32_t reserved;
    uint64_t sample_index; /* in the channel's samples of the run: where the missing records belong */
    uint64_t missing_records;
} daq_stream_gap;

/* One batch's facts, and the stream's so far (this batch included). */
typedef struct daq_stream_facts {
    uint64_t first_sample;    /* sample index of the batch's first sample */
    uint64_t samples;         /* the batch's samples (sample_count, at most 16 a record) */
    uint64_t missing_records; /* by the frame counter, over the batch's gaps */
    uint32_t gaps;            /* gaps in the batch (the first gap_room of them written out) */
    uint32_t run_starts;      /* records of the batch that open a new run */
    uint64_t total_records;
    uint64_t total_samples;
    uint64_t total_missing_records;
    uint64_t total_run_starts;
    uint32_t step;       /* frames per record (0 until two records came) */
    int32_t rate_basis;  /* DAQ_RATE_... */
    double rate;         /* samples per second; 0 with DAQ_RATE_NONE */
} daq_stream_facts;

/* A new stream, before its first record; NULL without memory. */
DAQ_API daq_record_stream *daq_record_stream_new(void);
/* Frees a stream (NULL: nothing). */
DAQ_API void daq_record_stream_free(daq_record_stream *stream);
/* Adds the next count records of the stream's channel, read wall_seconds
 * into the run (any steady clock in seconds). Writes up to gap_room of the
 * batch's gaps to gaps (NULL with gap_room 0: none) and the facts to *facts.
 * DAQ_OK; DAQ_ERR_ARGUMENT (nothing changes) for a null stream or facts,
 * null records with count > 0, null gaps with gap_room > 0, or a wall time
 * that is not finite. count 0 only reads the facts. */
DAQ_API int32_t daq_record_stream_add(daq_record_stream *stream, const daq_channel_record *records, uint32_t count,
                                      double wall_seconds, daq_stream_gap *gaps, uint32_t gap_room,
                                      daq_stream_facts *facts);
/* Tells the stream that the wall clock of its batches has held time in which
 * the process did not run (it was stopped and continued after the stream's
 * first record): from then on the device clock is not judged by the wall
 * clock, and without a device clock the rate is DAQ_RATE_NONE. Before the
 * first record it changes nothing. DAQ_ERR_ARGUMENT for a null stream. */
DAQ_API int32_t daq_record_stream_wall_held(daq_record_stream *stream);
/* Records missing by the frame counter that the library's drops (its
 * records_dropped + records_lost) do not explain: missing on the device's
 * side. */
DAQ_API uint64_t daq_gaps_not_dropped(uint64_t missing_records, uint64_t dropped_records);

/* ---- Queue capacity ---------------------------------------------------- */

/* The most records each channel queue keeps, as daq_set_buffer_size last set
 * it (DAQ_MAX_RECORDS until then). */
DAQ_API uint32_t daq_get_buffer_size(void);

#ifdef __cplusplus
}
#endif

#endif /* DAQ_SDK_EXT_H */
