// The on-air status: "/velvaronix/status.json", the station's figures for a program (the
// status page's own script among them), and "/velvaronix/status", the same facts for a
// person, in the panel's look, with an input level meter and an on-air indicator that a few
// lines of script refresh about once a second, and the chart of the last ten minutes
// (panel/history_chart.h), which the script fetches anew from "/velvaronix/status.svg" every
// 5 s. Without script the page shows the figures and the chart as of its loading.
//
// The history costs a few kilobytes to write (600 seconds of two peaks): status.json, which
// the page's script reads once a second, carries it only as
// "/velvaronix/status.json?history=1", and the page's script takes the chart ready drawn, so
// the station draws it once in 5 s per open page and the browser needs no chart code.
//
// Reading the figures (read_status) never takes the station's mutex, so the pages answer at
// once while an operation writes to a slow tuner, and never waits for the capture callback.
// The password is never among them.
#pragma once

#include <string>

#include "app/status.h"
#include "panel/page_handler.h"

// The HTTP_Handler callback, registered after the panel's; context is the Station. Answers
// exactly the targets above (200; status.svg as image/svg+xml) and declines every other one.
panel::PageHandler status_callback;

// The JSON object of status.json:
//   {"program":"velvaRoNix","version":"0.1.0","on_air":true,
//    "stream":{"capturing":true,"link":"connected","next_attempt_in":null,"connected_for":12,
//              "bytes_sent":196608,"reconnects":0,"buffers_handled":46,"buffers_unsent":0},
//    "capture":{"state":"flowing","problem":"","stalls":0,"failures":0,"buffers_lost":0},
//    "server":{"address":"10.0.0.5","port":8000},
//    "input":{"peak_dbfs":-6.02,"peak_left_dbfs":-6.02,"peak_right_dbfs":-8.5},
//    "tuning":{"band":"FM","frequency":80.7,"description":"B3"},
//    "tuner":{"port":"/dev/ttyUSB0","state":"open","problem":""},
//    "uptime":3600,
//    "destinations":[{"kind":"shoutcast1","where":"10.0.0.5:8000","state":"connected",
//                     "connected_for":12,"bytes_sent":196608,"reconnects":0,"frames_dropped":0,
//                     "on_air":true,"off_air_for":0,"listeners":null}]}
// "link" is "closed", "connecting", "connected", "retrying" or "refused"; "next_attempt_in"
// (seconds) is a number only while retrying or refused. "capturing" is true only while
// buffers flow from the device. "buffers_unsent" counts the buffers captured while the
// server was away (their audio was not sent); "capture" tells the device's side: "state" is
// "off", "failed" (the device does not open; tried again every 5 s), "flowing" or "stalled"
// (no buffer for 3 s; opened again every 5 s), "problem" says why while failed or stalled,
// "stalls" and "failures" count each since the start, and "buffers_lost" the buffers that
// encoded silence replaced while the capture was broken. On air means the capture flows and
// the first destination is on air: connected, with audio accepted within the last 5 s (each
// destination's "on_air"; "off_air_for" is the seconds since it last was, or since the start).
// "peak_dbfs" (and per channel "peak_left_dbfs", "peak_right_dbfs") is the highest sample of
// the last second of input, null unless the capture flows. "band" is "AM" (frequency in kHz), "FM" (MHz) or null.
// "tuner" is the tuner's control port: "state" is "open", "failed" (it does not open; tried
// again every 5 s, and "problem" says why) or "none" (no port set, or not opened yet).
// "destinations" has one object per destination, the server above first (none without a
// server); "kind" is "shoutcast1", "icecast2" or "archive", "state" one of the link's words.
// The page shows them in a table of one row each. "listeners" is the count that an Icecast2
// server last published for the mount (stream/listener_poll.h), null when not known (and
// always for the other kinds).
// With status.history set (status.json?history=1) a "history" object follows the
// destinations, the last ten minutes up to "end" (UTC seconds), oldest first:
//   "history":{"end":1800000002,"seconds":3,"peak_left":[null,-6,-60],"peak_right":[null,-7,-61],
//              "dead_air":[[1800000002,1800000003]],"stalled":[],
//              "destinations":[{"where":"10.0.0.5:8000","on_air":[[1800000000,1800000003]]}]}
// "seconds" (at most 600) is the length of both peak arrays, each entry the whole dBFS of that
// second (-127 to 0) or null when nothing was captured; the spans are [begin, end) in UTC
// seconds; "destinations" has a lane per destination seen in the window, the current ones
// first.
// "monitor" is what the monitor (app/monitor.h) sees:
//   "monitor":{"dead_air":true,"dead_air_for":42,"dead_air_count":1,"capture_stalled":false,
//              "stalled_for":null,"stall_count":0,"capture_failed":false,"failed_for":null,
//              "tuner_failed":false,"tuner_failed_for":null,
//              "destinations_down":[{"where":"127.0.0.1:8000/live","down_for":41}],
//              "silence":{"threshold_dbfs":-50,"seconds":30},
//              "alerts":{"sent":3,"failed":0,"dropped":0}}
// "dead_air_for", "stalled_for", "failed_for" and "tuner_failed_for" (seconds) are numbers
// only while dead air, a stalled capture, a failed device or a tuner port that does not open
// lasts; the counts are since the start. "silence" is null
// when settings/silence is "off", "alerts" null without a receiver in settings/alert ("failed":
// given up after the retries; "dropped": pushed out of a full queue). The page shows the
// same in a banner at its top, one line for each (its text is display's "banner"). (A
// "display" object, the page's texts by element id, follows for the page's script.)
std::string status_json(const StationStatus& status);

// The whole HTML page of "/velvaronix/status".
std::string status_page(const StationStatus& status);
