// The chart of the last ten minutes on the status page: an SVG image drawn by the station
// from the history (app/history.h), so the page is whole without script; the page's script
// fetches it again every few seconds ("/velvaronix/status.svg") and puts it in place.
//
// What it shows, left (ten minutes ago) to right (now), one unit of width per second: the
// input's peak level per second, the left channel above the middle line and the right one
// below it, from -60 dBFS at the middle to 0 dBFS at the edges (quieter is drawn at -60);
// dead air shaded across the levels, a stalled capture marked in the alarm colour; below them
// the short-term loudness per second as a line on a scale of its own, from -60 to 0 LUFS,
// over the target band (target +- tolerance) shaded; and one
// lane for each destination, filled where it was on air. Seconds without a reading are left
// empty. A title, a description in words and an aria-label tell the same to a screen reader.
//
// The image is one <svg> element with id "chart", well-formed XML (it is also served on its
// own as image/svg+xml): every text from outside (a destination's place) is escaped, its
// control characters and bytes that are not UTF-8 replaced. The panel's style sheet gives
// the chart its colours and text sizes by class; the attributes hold plain defaults for the
// image on its own.
#pragma once

#include <cstdint>
#include <string>

#include "app/history.h"
#include "app/monitor.h"

// The chart of the ten minutes that end at now (UTC seconds), with the target band of
// loudness (none shaded while loudness is not watched).
std::string history_chart_svg(const HistoryWindow& history, std::int64_t now,
                              const LoudnessSettings& loudness = LoudnessSettings());
