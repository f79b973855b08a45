// The simulated media server's shared pieces: its script and call log (/dev/__sim__/audio/)
// and the permission checks it makes through the "permission" service.
//
// config keys (read when the call that uses them is made):
//   caller_pid N              pid passed in permission checks (default: this process's)
//   min_frame_count N         getMinFrameCount's count (default 1024)
//   min_frame_count_status S  its status (default 0)
//   track_set_status S        AudioTrack::set's status (default 0)
//   track_start_status S      AudioTrack::start's status (default 0); not 0: the track stays
//                             stopped, logged "track start -> S"
//   chunk_bytes N             bytes each callback is asked for (default: the frame count's)
//   period_ms N               pause between two callbacks (default 10)
//   track_cap N               bytes kept in track.pcm per start (default 8192)
//   late_callback_ms N        the track's thread decides to deliver, then waits N ms before
//                             it calls the callback (which may then run after a stop)
//   obtain_timeouts N         push mode: obtainBuffer times out N times after each start
//   obtain_status S           push mode: then answers S instead of a buffer (default 0)
//   record_set_status S       AudioRecord::set's status when the check grants (default 0)
//
// data files: track.pcm (what the track played since its last start, whole deliveries, up to
// track_cap bytes), mic.pcm (what a recorder captures from its start on).
#pragma once

#include <stddef.h>

namespace qvplat {

constexpr const char *kAudioSim = "audio";

// Asks the "permission" service whether the caller may use `permission`, as the media server
// does: a nested check-permission transaction on the calling thread. False when the service
// is missing or refuses. Logged as "checkPermission NAME pid=P uid=U -> 1|0|missing".
bool mediaCheckPermission(const char *permission);

} // namespace qvplat
