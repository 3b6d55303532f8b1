// The control page and its modes against a Station in a temporary home, capturing through
// the scripted wave-in driver: whole pages byte for byte, and the changes that the modes
// make to the station and its settings files. (The tuning requests, which reach the tuner,
// are tested over a pseudo-terminal in platform/posix/panel_tuner_test.cpp.)
#include "panel/control_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "app/settings.h"
#include "app/station.h"
#include "panel/access_guard.h"
#include "stream/source_stream.h"
#include "tests/loopback_peer.h"
#include "tests/station_fixture.h"
#include "text/escape_html.h"
#include "text/numbers.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace {

using httpserver::HTTP_Response;
using httpserver::HTTP_Status;

// Expected opening of a page, up to and including the header line. It is written with class=off;
// Answer::body() turns an on-air header into this form, so one constant serves both states. Tests
// that compare response.body directly with HEAD skip that step and so also require the station to
// be off air. A change to the page's markup up to the h1 has to be made here too, or nearly all
// body() checks fail with "<not a page>".
const std::string HEAD =
    "<html>\n"
    "<head>\n"
    "<title>velvaRoNix</title>\n"
    "<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'>\n"
    "<link rel='stylesheet' type='text/css' href='/velvaronix.css'>\n"
    "</head>\n"
    "<body>\n"
    "<h1 id=header class=off><a href='/velvaronix'>velvaRoNix</a></h1>\n";

// The first literal is wrapped in std::string so that the + signs join strings. The version comes
// from VELVARONIX_VERSION instead of being spelled out, so a new version number does not break the
// page comparisons.
const std::string FOOT = std::string(
    "<hr>\n"
    "<small id=footer>\n"
    "<div>velvaRoNix ") + VELVARONIX_VERSION + ", radio tuner live source for SHOUTcast servers</div>\n"
    "<div><a href='/velvaronix/status'>On-air status</a></div>\n"
    "</small>\n"
    "</body>\n"
    "</html>\n";

// What one request gave: the status that control_page returned and the response it filled in. A
// null status means the target was declined, in which case the response should still be as it was
// before the call.
struct Answer {
  const HTTP_Status* status = nullptr;
  HTTP_Response response;

  // A declined request gives 0, which is no HTTP status, so a comparison with 200 or 303 fails
  // with a readable message instead of dereferencing a null pointer.
  int code() const { return status ? status->code : 0; }
  // The page between the head and the foot; "<not a page>" for anything else. The header's
  // dot is on while the station is on air.
  std::string body() const {
    // Works on a copy, so the response keeps the bytes that were sent and body() can be called
    // again or compared with response.body.
    std::string page = response.body;
    const std::string on_air_header = "<h1 id=header class=on>";
    // The bound at < HEAD.size() limits the replacement to the header region; the same text
    // further down, in a page's content, is left alone. The replacement makes the page one
    // character longer ("off" for "on"), which is why it happens before the lengths are compared
    // below.
    if (const std::size_t at = page.find(on_air_header); at != std::string::npos && at < HEAD.size())
      page.replace(at, on_air_header.size(), "<h1 id=header class=off>");
    // The length is checked first: on a shorter page the head and foot could overlap and both
    // still match, and the unsigned length given to substr would wrap to a huge number. A page
    // with nothing between head and foot passes and gives "", which stays distinct from "<not a
    // page>".
    if (page.size() < HEAD.size() + FOOT.size() || !page.starts_with(HEAD) || !page.ends_with(FOOT))
      return "<not a page>";
    return page.substr(HEAD.size(), page.size() - HEAD.size() - FOOT.size());
  }
};

// The station of the tests below, its driver running freely as a device does.
struct PanelStation : test_station::ScriptedStation {
  PanelStation() {
    driver.run_freely(5);
    station.panel_token = "feedc0de";
  }

  // The answer to a request of the browser with that key (none: a script's).
  Answer get(std::string_view target, const std::string& browser = std::string()) {
    Answer answer;
    answer.status = control_page(answer.response, target, station, browser);
    return answer;
  }
};

// The query that a form of the page sends, found by its opening tag: each named field in
// order, its value as the browser escapes it (the hidden fields, and a named button).
std::string form_query(const std::string& page, std::string_view opening) {
  const std::size_t form = page.find(opening);
  if (form == std::string::npos) return "<no such form>";
  const std::size_t end = page.find("</form>", form);
  std::string query;
  for (std::size_t at = page.find("<input type=", form); at < end; at = page.find("<input type=", at + 1)) {
    const std::string input = page.substr(at, page.find('>', at) - at);
    const std::size_t name_at = input.find("name=");
    if (name_at == std::string::npos) continue;  // a button without a name sends no field
    const std::string name = input.substr(name_at + 5, input.find(' ', name_at) - name_at - 5);
    std::string value = input.substr(input.find("value=") + 6);
    if (value.starts_with("'")) value = value.substr(1, value.size() - 2);
    // Back from HTML to the bytes, then into the query as the browser escapes them.
    for (const auto& [escaped, plain] : {std::pair<std::string, std::string>{"&apos;", "'"}, {"&lt;", "<"},
                                          {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
      for (std::size_t found; (found = value.find(escaped)) != std::string::npos;)
        value.replace(found, escaped.size(), plain);
    std::string escaped_value;
    for (unsigned char ch : value)
      escaped_value += std::isalnum(ch) || ch == '.' || ch == '-' ? std::string(1, static_cast<char>(ch))
                                                                   : format_text("%%%02X", ch);
    query += (query.empty() ? "" : "&") + name + "=" + escaped_value;
  }
  return query;
}

// The text with the port /dev/x, as the cases below name it (escaped as in a query, or as
// it stands), replaced by the port given.
std::string with_port(std::string text, const std::string& port) {
  std::string escaped;
  for (unsigned char ch : port)
    escaped += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : format_text("%%%02X", ch);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"%2Fdev%2Fx", escaped}, {"/dev/x", port}})
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The header list of an ordinary page, compared as a whole, order included. The first two entries
// forbid framing and are also the complete header list of a request refused with 403.
const std::vector<std::string> PAGE_HEADERS = {"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'", "Content-Type: text/html"};
// A redirect carries the page headers with Location added at the end; the tuning test relies on
// that position when it looks at headers.back().
const std::vector<std::string> MODE_REDIRECT = {"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'", "Content-Type: text/html",
                                                "Location: /velvaronix"};

TEST(ControlPage, MainPageByteForByte) {
  PanelStation s;
  Station& station = s.station;
  s.load_presets({{594, "HR Info"}, {1134, "Rock & <b>Roll</b>"}}, {{80.7, "B3 'live'"}, {90, ""}});
  ASSERT_TRUE(s.tune_to({Band::FM, 80.7}));
  station.apply_server("radio.example's", "", 8000, false);

  const Answer answer = s.get("/velvaronix");
  EXPECT_EQ(answer.code(), 200);
  EXPECT_EQ(answer.response.headers, PAGE_HEADERS);
  EXPECT_EQ(answer.response.body, HEAD + R"(<h2 id=status>Status</h2>
<div>
<div>80.70MHz FM</div>
<div>
B3 &apos;live&apos;</div>
</div>
<h2 id=presets>Presets</h2>
<table>
<tr>
<th colspan=3>AM</th>
</tr>
<tr>
<td align=right><a href='/velvaronix?mode=tune&band=am&f=594&token=feedc0de'>594kHz</a></td>
<td><a href='/velvaronix?mode=tune&band=am&f=594&token=feedc0de'>HR Info</a></td>
<td class=delete><form method=get action='/velvaronix'><input type=hidden name=mode value=deletepreset><input type=hidden name=tune value='AM594'><input type=submit value='Delete'></form></td>
</tr>

<tr>
<td align=right><a href='/velvaronix?mode=tune&band=am&f=1134&token=feedc0de'>1134kHz</a></td>
<td><a href='/velvaronix?mode=tune&band=am&f=1134&token=feedc0de'>Rock &amp; &lt;b&gt;Roll&lt;/b&gt;</a></td>
<td class=delete><form method=get action='/velvaronix'><input type=hidden name=mode value=deletepreset><input type=hidden name=tune value='AM1134'><input type=submit value='Delete'></form></td>
</tr>

<tr>
<th colspan=3>FM</th>
</tr>
<tr>
<td align=right><a href='/velvaronix?mode=tune&band=fm&f=80.70&token=feedc0de'>80.70MHz</a></td>
<td><a href='/velvaronix?mode=tune&band=fm&f=80.70&token=feedc0de'>B3 &apos;live&apos;</a></td>
<td class=delete><form method=get action='/velvaronix'><input type=hidden name=mode value=deletepreset><input type=hidden name=tune value='FM80.70'><input type=submit value='Delete'></form></td>
</tr>

<tr>
<td align=right><a href='/velvaronix?mode=tune&band=fm&f=90.00&token=feedc0de'>90.00MHz</a></td>
<td><a href='/velvaronix?mode=tune&band=fm&f=90.00&token=feedc0de'></a></td>
<td class=delete><form method=get action='/velvaronix'><input type=hidden name=mode value=deletepreset><input type=hidden name=tune value='FM90.00'><input type=submit value='Delete'></form></td>
</tr>

</table>
<a href='/velvaronix?mode=insertpreset'>Insert into presets</a><br>
<a href='/velvaronix?mode=deletepreset'>Delete from presets</a><br>
<h2 id=manualtune>Manual Tune</h2>
<form method=get action='/velvaronix'>
<input type=hidden name=mode value=tune>
<input type=hidden name=token value='feedc0de'>
Band <input type=radio name=band value=am>AM (kHz)</input><input type=radio name=band value=fm>FM (MHz)</input><br>
Frequency <input type=text name=f><br>
<input type=submit value='Tune'><br>
</form>
<h2 id=radiodevice>Radio Device</h2>
<p><a href='/velvaronix?mode=configdevice'>Configure radio device.</a></p>
<h2 id=scserver>SHOUTcast Server</h2>
<p><a href='http://radio.example&apos;s:8000/'>http://radio.example&apos;s:8000/</a></p>
<p><a href='/velvaronix?mode=configserver'>Configure SHOUTcast server.</a></p>
<p><a href='/velvaronix?mode=addoutput'>Add a destination.</a></p>
)" + FOOT);
}

// The parts of the main page that follow the station's state.
TEST(ControlPage, MainPageSections) {
  const std::string untuned_status = "<h2 id=status>Status</h2>\n<div>\n<div>\n</div>\n</div>\n";
  const std::string no_presets =
      "<h2 id=presets>Presets</h2>\n<p id=nopresets>No presets yet: tune a station, then insert it.</p>\n";
  const std::string fm_only = "<table>\n<tr>\n<th colspan=3>FM</th>\n</tr>\n";
  const struct {
    const char* what;
    Band band;
    double frequency;
    std::vector<Preset> am, fm;
    std::string address;
    std::uint32_t port;
    std::vector<std::string> expected;  // each found in the body
  } cases[] = {
      {"before any tuning, no presets", Band::None, 0, {}, {}, "", 0,
       {untuned_status, no_presets, "<h2 id=scserver>SHOUTcast Server</h2>\n<p id=noserver>No server set.</p>\n"}},
      {"untuned with presets: no description", Band::None, 594, {{594, "HR"}}, {}, "h", 4294967295u,
       {untuned_status, "<p><a href='http://h:4294967295/'>"}},
      {"AM is shown truncated and matched exactly", Band::AM, 1134.9, {{1134, "Rock"}}, {}, "", 0,
       {"<div>\n<div>1134kHz AM</div>\n<div>\n</div>\n</div>\n"}},
      {"AM preset", Band::AM, 1134, {{1134, "Rock"}}, {}, "", 0,
       {"<div>1134kHz AM</div>\n<div>\nRock</div>\n"}},
      {"the first of equal presets; no AM heading without AM presets", Band::FM, 80.7, {},
       {{80.7, "one"}, {80.7, "two"}}, "", 0,
       {"<div>80.70MHz FM</div>\n<div>\none</div>\n", fm_only}},
      {"numbers at full length", Band::FM, 1e20, {}, {{1e20, "big"}}, "", 0,
       {"<div>100000000000000000000.00MHz FM</div>\n",
        "<a href='/velvaronix?mode=tune&band=fm&f=100000000000000000000.00&token=feedc0de'>100000000000000000000.00MHz</a>"}},
  };
  for (const auto& c : cases) {
    PanelStation s;
    if (c.band != Band::None) {
      ASSERT_TRUE(s.tune_to({c.band, c.frequency})) << c.what;
    }
    // Presets of equal frequency come only from the file; the others are inserted as the
    // panel inserts them, which takes frequencies that the file's reader would not.
    const auto same_frequency = [](const Preset& a, const Preset& b) { return a.frequency == b.frequency; };
    if (std::adjacent_find(c.fm.begin(), c.fm.end(), same_frequency) != c.fm.end()) {
      s.load_presets(c.am, c.fm);
    } else {
      for (const Preset& preset : c.am) s.station.insert_preset({Band::AM, preset.frequency}, preset.description);
      for (const Preset& preset : c.fm) s.station.insert_preset({Band::FM, preset.frequency}, preset.description);
    }
    s.station.apply_server(c.address, "", static_cast<std::int32_t>(c.port), false);
    const std::string body = s.get("/velvaronix").body();
    for (const std::string& part : c.expected)
      EXPECT_NE(body.find(part), std::string::npos) << c.what << ": " << part << "\nin\n" << body;
  }

  // A long description is written whole.
  PanelStation s;
  const std::string long_text(5000, 'x');
  s.load_presets({}, {{90, long_text + "&"}});
  EXPECT_NE(s.get("/velvaronix").body().find(long_text + "&amp;</a></td>\n"), std::string::npos);
  EXPECT_EQ(s.get("/velvaronix").body().find(">AM<"), std::string::npos);
}

// The line that says what a change did is shown once, escaped, to the browser that made the
// change and to no other; requests without a browser key (scripts) share one line of their
// own. The line that says the settings are not kept stays.
TEST(ControlPage, MainPageSaysWhatWasDoneOnceToTheBrowserThatDidItAndWhenNothingIsKept) {
  PanelStation s;
  ASSERT_TRUE(s.open_tuner());
  const std::string a(32, 'a'), b(32, 'b');
  ASSERT_EQ(s.get("/velvaronix?mode=tune&band=fm&f=88.3", a).code(), 303);
  EXPECT_EQ(s.get("/velvaronix", b).body().find("id=done"), std::string::npos);
  EXPECT_EQ(s.get("/velvaronix").body().find("id=done"), std::string::npos);
  const std::string first = s.get("/velvaronix", a).body();
  EXPECT_TRUE(first.starts_with("<p id=done>Tuned to 88.30MHz FM.</p>\n<h2 id=status>")) << first;
  EXPECT_EQ(s.get("/velvaronix", a).body().find("id=done"), std::string::npos);

  // A later change of the same browser replaces its line; a script's is its own.
  ASSERT_EQ(s.get("/velvaronix?mode=tune&band=fm&f=90.1", b).code(), 303);
  ASSERT_EQ(s.get("/velvaronix?mode=tune&band=am&f=594", b).code(), 303);
  ASSERT_EQ(s.get("/velvaronix?mode=tune&band=fm&f=100").code(), 303);
  EXPECT_EQ(s.get("/velvaronix", a).body().find("id=done"), std::string::npos);
  EXPECT_TRUE(s.get("/velvaronix", b).body().starts_with("<p id=done>Tuned to 594kHz AM.</p>\n<h2 id=status>"));
  EXPECT_TRUE(s.get("/velvaronix").body().starts_with("<p id=done>Tuned to 100.00MHz FM.</p>\n<h2 id=status>"));

  s.station.set_panel_notice({"Server set to <x>:8000, logging in.", std::nullopt, ""});
  s.station.keep_panel_notice(a);
  EXPECT_TRUE(s.get("/velvaronix", a).body().starts_with("<p id=done>Server set to &lt;x&gt;:8000, logging in.</p>\n"));

  std::filesystem::remove_all(s.home.dir() + "/settings");
  testing::internal::CaptureStderr();
  s.station.load_settings();
  testing::internal::GetCapturedStderr();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(s.get("/velvaronix").body().starts_with(
        "<p id=unsaved>There is no settings directory: changes will not be kept after a restart.</p>\n"));
}

TEST(ControlPage, DispatchesOnTheTargetAndTheMode) {
  PanelStation s;
  const std::string main_body = s.get("/velvaronix").body();
  // An ASSERT, because main_body is the reference for the comparisons that follow: if it were
  // "<not a page>", the other requests could fail in the same way and still compare equal.
  ASSERT_NE(main_body.find("<h2 id=status>"), std::string::npos);
  // An empty query and one without a mode parameter both mean the main page. The comparison is of
  // whole bodies, so it also needs the station to be in the same state for each request.
  EXPECT_EQ(s.get("/velvaronix?").body(), main_body);
  EXPECT_EQ(s.get("/velvaronix?x=1").body(), main_body);
  // A tune request without its fields is answered with the main page and a reason, not with a
  // redirect: 303 is kept for requests that were applied.
  EXPECT_EQ(s.get("/velvaronix?mode=tune").code(), 200);
  EXPECT_NE(s.get("/velvaronix?mode=tune").body().find("<p id=refused>Choose a band"), std::string::npos);
  for (const char* target : {"/velvaronix?mode=", "/velvaronix?mode=Tune", "/velvaronix?mode=other",
                             "/velvaronix?mode=insertpresetx", "/velvaronix?mode"}) {
    // Modes are compared whole and with case: "Tune" and "insertpresetx" match nothing. A mode
    // that is there but empty, with or without the equals sign, is also an unknown mode and does
    // not fall back to the main page.
    const Answer answer = s.get(target);
    EXPECT_EQ(answer.code(), 200) << target;
    EXPECT_EQ(answer.response.headers, PAGE_HEADERS) << target;
    // Empty here means a complete page with nothing between head and foot; a broken page would
    // have given "<not a page>".
    EXPECT_EQ(answer.body(), "") << target;
  }

  // Not the control path: declined, the response untouched.
  for (const char* target : {"/velvaronix.css", "/velvaronix/", "/velvaronixx", "/VELVARONIX", "/velvaroni",
                             "/", "/velvaronix/status", "/velvaronix/status.json", "/x/velvaronix"}) {
    // Built by hand instead of through get(), so that the response can hold something before the
    // call. A handler that cleared or added to the response before it looked at the target would
    // be caught by the checks on body and headers.
    Answer answer;
    answer.response.body = "kept";
    answer.status = control_page(answer.response, target, s.station);
    EXPECT_EQ(answer.status, nullptr) << target;
    EXPECT_TRUE(answer.response.headers.empty()) << target;
    EXPECT_EQ(answer.response.body, "kept") << target;
  }

  // The registered callback is the same page, with the station as its context.
  HTTP_Response response;
  // The context pointer has to be the Station itself. The request has no lines and no form, and is
  // still answered with the page.
  const HTTP_Status* status = panel_callback(&s.station, "/velvaronix", httpserver::HTTP_Request{}, response);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 200);
  // main_body was cut out of a full page by body(), so it is put back between HEAD and FOOT for a
  // comparison with the raw response.
  EXPECT_EQ(response.body, HEAD + main_body + FOOT);
}

// A request waits for the station's mutex: a page never reads the lists while another
// request or the run sequence changes them.
TEST(ControlPage, HoldsTheStationMutexForTheWholeRequest) {
  PanelStation s;
  std::unique_lock<platform::Mutex> held(s.station.mutex);
  auto page = std::async(std::launch::async, [&] { return s.get("/velvaronix?mode=insertpreset&tune=FM90&submit=x"); });
  EXPECT_EQ(page.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(s.station.snapshot()->fm_presets.empty());
  held.unlock();
  EXPECT_EQ(page.get().code(), 303);
  EXPECT_EQ(s.station.snapshot()->fm_presets.size(), 1u);

  // Declined targets never wait for it.
  held.lock();
  auto declined = std::async(std::launch::async, [&] { return s.get("/velvaronix.css"); });
  EXPECT_EQ(declined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  held.unlock();
}

TEST(PresetPages, InsertFormAndDeleteFormByteForByte) {
  PanelStation s;
  s.load_presets({}, {{80.7, "B3 's"}});
  ASSERT_TRUE(s.tune_to({Band::FM, 80.7}));
  EXPECT_EQ(s.get("/velvaronix?mode=insertpreset").body(),
            "<h2 id=insertpreset>Insert into presets</h2>\n"
            "<p>80.70MHz FM </p>\n"
            "<h4 id=description>Description</h4>\n"
            "<form method=get action='/velvaronix'>\n"
            "<input type=hidden name=mode value=insertpreset>\n"
            "<input type=hidden name=tune value='FM80.70'>\n"
            "<input type=hidden name=token value='feedc0de'>\n"
            "<input type=text name=desc value='B3 &apos;s'>\n"
            "<input type=submit name=submit value='Insert'><br>\n"
            "</form>\n");
  // The delete page offers the presets, each with its own Delete button, and nothing else.
  EXPECT_EQ(s.get("/velvaronix?mode=deletepreset").body(),
            "<h2 id=deletepreset>Delete from presets</h2>\n"
            "<table>\n<tr>\n<th colspan=3>FM</th>\n</tr>\n"
            "<tr>\n<td align=right><a href='/velvaronix?mode=tune&band=fm&f=80.70&token=feedc0de'>80.70MHz</a></td>\n"
            "<td><a href='/velvaronix?mode=tune&band=fm&f=80.70&token=feedc0de'>B3 &apos;s</a></td>\n"
            "<td class=delete><form method=get action='/velvaronix'><input type=hidden name=mode value=deletepreset>"
            "<input type=hidden name=tune value='FM80.70'><input type=submit value='Delete'></form></td>\n"
            "</tr>\n\n</table>\n");

  // AM is shown and carried truncated; a tuning that is no preset has no description.
  ASSERT_TRUE(s.tune_to({Band::AM, 1134.9}));
  const std::string insert = s.get("/velvaronix?mode=insertpreset").body();
  EXPECT_NE(insert.find("<p>1134kHz AM </p>\n"), std::string::npos) << insert;
  EXPECT_NE(insert.find("<input type=hidden name=tune value='AM1134'>\n"), std::string::npos) << insert;
  EXPECT_NE(insert.find("<input type=text name=desc value=''>\n"), std::string::npos) << insert;

  // Tuned to nothing, the insert page says so; without presets the delete page says that.
  PanelStation untuned;
  EXPECT_EQ(untuned.get("/velvaronix?mode=insertpreset").body(),
            "<h2 id=insertpreset>Insert into presets</h2>\n"
            "<p id=refused>Nothing is tuned: tune a station first, then insert it into the presets.</p>\n");
  EXPECT_EQ(untuned.get("/velvaronix?mode=deletepreset").body(),
            "<h2 id=deletepreset>Delete from presets</h2>\n"
            "<p id=nopresets>No presets yet: tune a station, then insert it.</p>\n");
}

// Renders a list as one string, so that an expected value states contents and order together.
// std::to_string gives six decimals and the first five characters are kept: 954 gives "954.0", 80
// gives "80.00" and 120 gives "120.0". The text is for comparison only and differs from the format
// of the page and of the file.
std::string frequencies(const std::vector<Preset>& presets) {
  std::string text;
  for (const Preset& p : presets) text += std::to_string(p.frequency).substr(0, 5) + "=" + p.description + ";";
  return text;
}

// Each submit changes one band's list, saves both lists, goes back to the main page and
// says there what was done. One that names no tuning or no preset changes and writes
// nothing, and its page says why.
// A line of the presets file that did not read is listed under the presets as it stands and
// why, with nothing to tune or delete, and every save from the preset forms keeps it in its
// place.
TEST(PresetPages, LinesThatDidNotReadAreShownAndKeptThroughTheForms) {
  PanelStation s;
  s.home.write("presets", "AM\t531\tLow\nFM\t88,3\t<b>Comma</b>\nFM\t90.00\tNinety\n");
  testing::internal::CaptureStderr();
  PresetEntries read = read_presets(s.home.dir());
  testing::internal::GetCapturedStderr();
  s.station.load_settings();
  const std::string row =
      "<tr>\n<th colspan=3>Not read from settings/presets</th>\n</tr>\n"
      "<tr class=unreadable>\n<td align=right>line 2</td>\n"
      "<td><code>FM\t88,3\t&lt;b&gt;Comma&lt;/b&gt;</code>: the frequency &quot;88,3&quot; is not a number such as "
      "88.3</td>\n<td></td>\n</tr>\n\n</table>\n";
  for (const char* page : {"/velvaronix", "/velvaronix?mode=deletepreset"}) {
    const std::string body = s.get(page).body();
    EXPECT_NE(body.find(row), std::string::npos) << page << "\n" << body;
    EXPECT_EQ(body.find("f=88"), std::string::npos) << page;
    EXPECT_EQ(body.find("FM88"), std::string::npos) << page;
  }

  const struct {
    const char* query;
    std::string file;
  } saves[] = {
      {"mode=insertpreset&tune=FM100&desc=Hundred&submit=Insert",
       "AM\t531\tLow\nFM\t88,3\t<b>Comma</b>\nFM\t90.00\tNinety\nFM\t100.00\tHundred\n"},
      {"mode=deletepreset&tune=AM531&submit=Delete", "FM\t90.00\tNinety\nFM\t88,3\t<b>Comma</b>\nFM\t100.00\tHundred\n"},
      {"mode=insertpreset&tune=FM90.00&desc=Jazz&submit=Insert",
       "FM\t90.00\tJazz\nFM\t88,3\t<b>Comma</b>\nFM\t100.00\tHundred\n"},
  };
  for (const auto& save : saves) {
    EXPECT_EQ(s.get(std::string("/velvaronix?") + save.query).code(), 303) << save.query;
    EXPECT_EQ(s.home.read("presets"), save.file) << save.query;
  }
  EXPECT_NE(s.get("/velvaronix").body().find("<td align=right>line 2</td>"), std::string::npos);
}

TEST(PresetPages, SubmitsChangeTheListsAndSaveThem) {
  PanelStation s;
  s.load_presets({}, {{80.0, "eighty"}, {90.1, "ninety"}});
  ASSERT_TRUE(s.tune_to({Band::FM, 100}));  // the submits do not depend on the tuning
  const struct {
    const char* query;
    std::string am, fm;
    const char* said;  // on the main page after the redirect, or on the page that refused
  } steps[] = {
      {"mode=insertpreset&tune=AM954&desc=News&submit=Insert", "954.0=News;", "80.00=eighty;90.10=ninety;",
       "<p id=done>Preset 954kHz AM stored.</p>"},
      {"mode=insertpreset&tune=AM954&desc=Talk&submit=Insert", "954.0=Talk;", "80.00=eighty;90.10=ninety;",
       "<p id=done>Preset 954kHz AM stored.</p>"},
      {"mode=insertpreset&tune=FM76.5&submit=x", "954.0=Talk;", "76.50=;80.00=eighty;90.10=ninety;",
       "<p id=done>Preset 76.50MHz FM stored.</p>"},
      {"mode=insertpreset&tune=AM531&desc=Rock+%26+Roll&submit=", "531.0=Rock & Roll;954.0=Talk;",
       "76.50=;80.00=eighty;90.10=ninety;", "<p id=done>Preset 531kHz AM stored.</p>"},
      {"mode=insertpreset&tune=FM120&desc=far&submit=Insert", "531.0=Rock & Roll;954.0=Talk;",
       "76.50=;80.00=eighty;90.10=ninety;120.0=far;",
       "<p id=done>Preset 120.00MHz FM stored. 120.00MHz FM is outside the FM broadcast band (64-108 MHz): "
       "applied all the same, since tuners differ.</p>"},
      {"mode=deletepreset&tune=FM120.00&submit=Delete", "531.0=Rock & Roll;954.0=Talk;",
       "76.50=;80.00=eighty;90.10=ninety;", "<p id=done>Preset 120.00MHz FM deleted.</p>"},
      {"mode=deletepreset&tune=FM80.00&submit=Delete", "531.0=Rock & Roll;954.0=Talk;", "76.50=;90.10=ninety;",
       "<p id=done>Preset 80.00MHz FM deleted.</p>"},
      {"mode=deletepreset&tune=AM+954&submit=Delete", "531.0=Rock & Roll;", "76.50=;90.10=ninety;",
       "<p id=done>Preset 954kHz AM deleted.</p>"},
  };
  for (const auto& step : steps) {
    s.home.write("presets", "stale");
    const Answer answer = s.get(std::string("/velvaronix?") + step.query);
    EXPECT_EQ(answer.code(), 303) << step.query;
    EXPECT_EQ(answer.response.headers, MODE_REDIRECT) << step.query;
    EXPECT_EQ(answer.response.body, "") << step.query;
    EXPECT_EQ(frequencies(s.station.snapshot()->am_presets), step.am) << step.query;
    EXPECT_EQ(frequencies(s.station.snapshot()->fm_presets), step.fm) << step.query;
    PresetEntries saved = read_presets(s.home.dir());
    EXPECT_EQ(frequencies(saved.am), step.am) << step.query;
    EXPECT_EQ(frequencies(saved.fm), step.fm) << step.query;
    EXPECT_NE(s.get("/velvaronix").body().find(step.said), std::string::npos) << step.query;
  }
  EXPECT_EQ(s.home.read("presets"), "AM\t531\tRock & Roll\nFM\t76.50\t\nFM\t90.10\tninety\n");

  const struct {
    const char* query;
    const char* said;
  } refused[] = {
      {"mode=insertpreset&tune=am954&desc=x&submit=Insert", "There is no tuning to insert: tune a station first."},
      {"mode=insertpreset&desc=x&submit=Insert", "There is no tuning to insert: tune a station first."},
      {"mode=insertpreset&tune=FM-5&desc=x&submit=Insert", "The frequency must be above zero."},
      {"mode=insertpreset&tune=AM0.5&desc=x&submit=Insert", "An AM frequency for the tuner is 1 to 2147483647 kHz."},
      {"mode=insertpreset&tune=FM3e7&desc=x&submit=Insert", "An FM frequency for the tuner is 0.01 to 21474836.47 MHz."},
      {"mode=deletepreset&tune=FM88&submit=Delete", "<p id=refused>88.00MHz FM is no preset: nothing was deleted.</p>"},
      {"mode=deletepreset&tune=XX&submit=Delete", "<p id=refused>No preset was chosen: nothing was deleted.</p>"},
      {"mode=deletepreset&submit=Delete", "<p id=refused>No preset was chosen: nothing was deleted.</p>"},
  };
  for (const auto& step : refused) {
    s.home.write("presets", "stale");
    const Answer answer = s.get(std::string("/velvaronix?") + step.query);
    EXPECT_EQ(answer.code(), 200) << step.query;
    EXPECT_NE(answer.body().find(step.said), std::string::npos) << step.query << "\n" << answer.body();
    EXPECT_EQ(frequencies(s.station.snapshot()->am_presets), "531.0=Rock & Roll;") << step.query;
    EXPECT_EQ(frequencies(s.station.snapshot()->fm_presets), "76.50=;90.10=ninety;") << step.query;
    EXPECT_EQ(s.home.read("presets"), "stale") << step.query;
  }
}

// A description is the rest of its line in the presets file: its tabs are kept, its line
// breaks and zero bytes become spaces, so it reads back as it was stored.
TEST(PresetPages, DescriptionsAreStoredSoThatTheyReadBack) {
  PanelStation s;
  EXPECT_EQ(s.get("/velvaronix?mode=insertpreset&tune=FM90.1&desc=a%09b%0D%0Ac%00d+%3Cb%3E&submit=x").code(), 303);
  ASSERT_EQ(s.station.snapshot()->fm_presets.size(), 1u);
  EXPECT_EQ(s.station.snapshot()->fm_presets[0].description, "a\tb  c d <b>");
  EXPECT_EQ(s.home.read("presets"), "FM\t90.10\ta\tb  c d <b>\n");
  PresetEntries saved = read_presets(s.home.dir());
  ASSERT_EQ(saved.fm.size(), 1u);
  EXPECT_EQ(saved.fm[0].description, "a\tb  c d <b>");
}

// count presets of one band at distinct frequencies (kHz from 1000, MHz from 100.00).
std::vector<Preset> full_band(Band band, std::size_t count, std::size_t description_size = 1) {
  // The frequencies rise with i, so the list is already in order: 500 FM presets run from 100.00
  // to 104.99 and 500 AM presets from 1000 to 1499. With the default description of one character
  // a line takes about a dozen bytes, so 500 of them stay far below the file's byte bound and only
  // the count bound is tested.
  std::vector<Preset> presets;
  for (std::size_t i = 0; i < count; ++i)
    presets.push_back({band == Band::AM ? 1000.0 + static_cast<double>(i) : 100.0 + static_cast<double>(i) / 100,
                       std::string(description_size, 'd')});
  return presets;
}

// The insert form shown again after a refusal: the line first, then the form for the tuning
// that was submitted, with the typed description.
std::string refused_page(const std::string& line, const std::string& tuning, const std::string& tune,
                         const std::string& description) {
  return "<h2 id=insertpreset>Insert into presets</h2>\n"
         "<p id=refused>" + line + "</p>\n"
         "<p>" + tuning + " </p>\n"
         "<h4 id=description>Description</h4>\n"
         "<form method=get action='/velvaronix'>\n"
         "<input type=hidden name=mode value=insertpreset>\n"
         "<input type=hidden name=tune value='" + tune + "'>\n"
         "<input type=hidden name=token value='feedc0de'>\n"
         "<input type=text name=desc value='" + description + "'>\n"
         "<input type=submit name=submit value='Insert'><br>\n"
         "</form>\n";
}

// A band takes at most 500 presets: an insert that would make it 501 is refused, with nothing
// applied or written; replacing a preset of a full band, or inserting into the other band,
// is not.
TEST(PresetPages, AnInsertPastTheBandBoundIsRefused) {
  const std::string am_full = refused_page("The AM list is full (500 presets).", "531kHz AM", "AM531", "x");
  const std::string fm_full = refused_page("The FM list is full (500 presets).", "90.10MHz FM", "FM90.10", "x");
  const struct {
    const char* name;
    std::size_t am, fm;
    const char* query;
    std::size_t am_after, fm_after;
    const std::string* refused_page;  // null: applied and saved
  } cases[] = {
      {"499 FM take one more", 0, 499, "tune=FM90.1&desc=x", 0, 500, nullptr},
      {"500 FM take no more", 0, 500, "tune=FM90.1&desc=x", 0, 500, &fm_full},
      {"a full FM band replaces its own", 0, 500, "tune=FM100.00&desc=new", 0, 500, nullptr},
      {"499 AM take one more", 499, 0, "tune=AM531&desc=x", 500, 0, nullptr},
      {"500 AM take no more", 500, 0, "tune=AM531&desc=x", 500, 0, &am_full},
      {"a full AM band leaves FM open", 500, 0, "tune=FM90.1&desc=x", 500, 1, nullptr},
  };
  for (const auto& c : cases) {
    PanelStation s;
    s.load_presets(full_band(Band::AM, c.am), full_band(Band::FM, c.fm));
    s.home.write("presets", "as it was");
    const Answer answer = s.get(std::string("/velvaronix?mode=insertpreset&") + c.query + "&submit=Insert");
    EXPECT_EQ(s.station.snapshot()->am_presets.size(), c.am_after) << c.name;
    EXPECT_EQ(s.station.snapshot()->fm_presets.size(), c.fm_after) << c.name;
    if (c.refused_page) {
      EXPECT_EQ(answer.code(), 200) << c.name;
      EXPECT_EQ(answer.body(), *c.refused_page) << c.name;
      EXPECT_EQ(s.home.read("presets"), "as it was") << c.name;
    } else {
      EXPECT_EQ(answer.code(), 303) << c.name;
      const PresetEntries saved = read_presets(s.home.dir());
      EXPECT_EQ(saved.am.size(), c.am_after) << c.name;
      EXPECT_EQ(saved.fm.size(), c.fm_after) << c.name;
    }
  }
}

// The file takes at most 512 KiB, counted in the bytes it would hold (CR LF on Windows): an
// insert that brings it to the bound exactly is made, one byte more is refused.
TEST(PresetPages, AnInsertPastTheFileBoundIsRefused) {
  PanelStation s;
  // Both bands nearly to the byte bound with 600-byte descriptions, some 100 to 700 bytes
  // short of it.
  std::size_t size = 0;
  std::vector<Preset> am, fm;
  for (std::size_t i = 0; size + 620 < max_presets_file_bytes - 100; ++i) {
    std::vector<Preset>& band = i % 2 ? fm : am;
    const Preset preset = {i % 2 ? 100.0 + static_cast<double>(i) / 100 : 1000.0 + static_cast<double>(i),
                           std::string(600, 'p')};
    band.push_back(preset);
    size += i % 2 ? presets_file_size({}, {preset}) : presets_file_size({preset}, {});
  }
  ASSERT_LE(am.size(), max_band_presets);
  ASSERT_LE(fm.size(), max_band_presets);
  ASSERT_EQ(presets_file_size(am, fm), size);
  // The size counted is the size written.
  s.load_presets(am, fm);
  s.station.save_presets();
  ASSERT_EQ(std::filesystem::file_size(s.home.settings_file("presets")), size);
  // What one more FM line takes besides its description.
  const std::size_t line = presets_file_size({}, {{99.9, ""}});
  const std::size_t fitting = max_presets_file_bytes - size - line;
  ASSERT_GT(fitting, 0u);
  ASSERT_LT(fitting, 900u);

  const std::string one_too_many(fitting + 1, 'x');
  Answer answer = s.get("/velvaronix?mode=insertpreset&tune=FM99.9&desc=" + one_too_many + "&submit=Insert");
  EXPECT_EQ(answer.code(), 200);
  EXPECT_EQ(answer.body(), refused_page("The presets file is full (512 KiB).", "99.90MHz FM", "FM99.90", one_too_many));
  EXPECT_EQ(std::filesystem::file_size(s.home.settings_file("presets")), size);

  answer = s.get("/velvaronix?mode=insertpreset&tune=FM99.9&desc=" + std::string(fitting, 'x') + "&submit=Insert");
  EXPECT_EQ(answer.code(), 303);
  EXPECT_EQ(std::filesystem::file_size(s.home.settings_file("presets")), max_presets_file_bytes);
  // It reads back whole.
  const PresetEntries read = read_presets(s.home.dir());
  EXPECT_EQ(read.am.size(), s.station.snapshot()->am_presets.size());
  EXPECT_EQ(read.fm.size(), s.station.snapshot()->fm_presets.size());
  ASSERT_FALSE(read.fm.empty());
  EXPECT_EQ(read.fm.front().description, std::string(fitting, 'x'));

  // Full to the byte: even a preset without a description has no room, and neither has a
  // longer description of the same preset.
  for (const std::string& query :
       std::vector<std::string>{"tune=FM99.8&desc=", "tune=FM99.9&desc=" + std::string(fitting + 1, 'x')})
    EXPECT_EQ(s.get("/velvaronix?mode=insertpreset&" + query + "&submit=Insert").code(), 200) << query;
  EXPECT_EQ(std::filesystem::file_size(s.home.settings_file("presets")), max_presets_file_bytes);
}

// The device page marks what is in use as selected, lists the ports the system has when the
// page is drawn and the port in use besides them, and says when there is no capture device.
TEST(DevicePage, FormMarksTheDeviceAndThePortInUse) {
  PanelStation s;
  s.driver.devices = {"Line In & Mic", "Mikrofon (\xc3\x9c" "bertragung) \xe3\x83\x9e\xe3\x82\xa4\xe3\x82\xaf",
                      std::nullopt, std::string("Cut\0here", 8)};
  const std::string in_use = "/dev/serial/by-id/usb-Tuner_'1'-if00";
  s.load_device(1, in_use);
  std::string body = s.get("/velvaronix?mode=configdevice").body();
  EXPECT_TRUE(body.starts_with(
      "<h2 id=radiodevice>Radio Device</h2>\n"
      "<p>Select input device and control port.</p>\n"
      "<form name=f>\n"
      "<input type=hidden name=mode value=configdevice>\n"
      "<input type=hidden name=token value='feedc0de'>\n"
      "<table>\n"
      "<tr>\n"
      "<td>Input Device</td><td><select name=device>\n"
      "<option value=-2>Off (capture nothing)</option>\n"
      "<option value=-1>System default device</option>\n"
      "<option value=0>Line In &amp; Mic</option>\n"
      "<option value=1 selected>Mikrofon (\xc3\x9c" "bertragung) \xe3\x83\x9e\xe3\x82\xa4\xe3\x82\xaf</option>\n"
      "<option value=2></option>\n"
      "<option value=3>Cut</option>\n"
      "</select></td>\n"
      "</tr>\n"
      "<tr>\n"
      "<td>Control Port</td><td><select name=comport>\n"
      "<option value='/dev/serial/by-id/usb-Tuner_&apos;1&apos;-if00' selected>"
      "/dev/serial/by-id/usb-Tuner_&apos;1&apos;-if00</option>\n"))
      << body;
  // The device form ends with its button; the gain's form and the loudness reset follow it.
  EXPECT_NE(body.find("</select></td>\n</tr>\n<tr>\n<td></td><td><input type=submit name=submit value='Apply'></td>\n"
                      "</tr>\n</table>\n</form>\n<h2 id=inputgain>Input Gain</h2>\n"),
            std::string::npos)
      << body;
  // Enumerated anew for the page: every port the system has now, none from before.
  EXPECT_EQ(body.find("stale"), std::string::npos);
  for (const std::string& port : s.station.snapshot()->serial_ports) {
    const std::string shown = port.starts_with("\\\\.\\") ? port.substr(4) : port;
    EXPECT_NE(body.find("<option value='" + port + "'>" + shown + "</option>\n"), std::string::npos) << port;
  }

  // A device in use that the system does not list is there, selected; so is "off", for
  // any device below -1, and the system's default.
  s.load_device(7, in_use);
  body = s.get("/velvaronix?mode=configdevice").body();
  EXPECT_NE(body.find("<option value=3>Cut</option>\n<option value=7 selected>Device 7 (not present)</option>\n"),
            std::string::npos) << body;
  s.driver.devices.clear();
  for (const std::int32_t off : {-2, -5}) {
    s.load_device(off, in_use);
    body = s.get("/velvaronix?mode=configdevice").body();
    EXPECT_NE(body.find("<p id=nodevices>No capture devices were found.</p>\n<form name=f>\n"), std::string::npos) << body;
    EXPECT_NE(body.find("<select name=device>\n<option value=-2 selected>Off (capture nothing)</option>\n"
                        "<option value=-1>System default device</option>\n</select>"),
              std::string::npos) << body;
  }
  s.load_device(-1, in_use);
  body = s.get("/velvaronix?mode=configdevice").body();
  EXPECT_NE(body.find("<select name=device>\n<option value=-2>Off (capture nothing)</option>\n"
                      "<option value=-1 selected>System default device</option>\n</select>"),
            std::string::npos) << body;
}

// A submit applies a device that the page listed and the port in use or one the system has;
// anything else changes and writes nothing, and the form comes again saying why.
TEST(DevicePage, SubmitAppliesOnlyWhatThePageListed) {
  const std::string port = "/dev/serial/by-id/usb-tuner";
  const struct {
    std::string fields;
    std::int32_t device;  // after the submit
    const char* said;     // on the main page after the redirect, or on the form that refused
  } cases[] = {
      {"device=2&comport=" + port, 2, "<p id=done>Capture device set to 2.</p>"},
      {"device=-2&comport=" + port, -2, "<p id=done>Capture off.</p>"},
      {"device=-1&comport=" + port, -1, "<p id=done>Capture device set to -1.</p>"},
      {"device=%200%20&comport=" + port, 0, "<p id=done>Capture device and tuner port kept as they were.</p>"},
      {"device=3&comport=" + port, 0, "<p id=refused>&quot;3&quot; is not one of the listed capture devices.</p>"},
      {"device=-3&comport=" + port, 0, "<p id=refused>&quot;-3&quot; is not one of the listed capture devices.</p>"},
      {"device=%2B1x&comport=" + port, 0, "<p id=refused>&quot;+1x&quot; is not one of the listed capture devices.</p>"},
      {"device=&comport=" + port, 0, "<p id=refused>&quot;&quot; is not one of the listed capture devices.</p>"},
      {"comport=" + port, 0, "<p id=refused>&quot;&quot; is not one of the listed capture devices.</p>"},
      {"device=1&comport=", 0, "<p id=refused>Choose a control port for the tuner.</p>"},
      {"device=1", 0, "<p id=refused>Choose a control port for the tuner.</p>"},
      {"device=1&comport=1", 0, "<p id=refused>&quot;1&quot; is not one of the listed control ports.</p>"},
      {"device=1&comport=%2Fetc%2Fpasswd%27", 0,
       "<p id=refused>&quot;/etc/passwd&apos;&quot; is not one of the listed control ports.</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    PanelStation s;
    s.driver.devices = {"a", "b", "c"};
    s.load_device(0, port);
    s.home.write("device", "as it was");
    const Answer answer = s.get("/velvaronix?mode=configdevice&" + c.fields + "&submit=Apply");
    EXPECT_EQ(s.station.snapshot()->capture_device, c.device);
    EXPECT_EQ(s.station.snapshot()->tuner_port, port);
    if (std::string(c.said).starts_with("<p id=done>")) {
      EXPECT_EQ(answer.code(), 303);
      EXPECT_EQ(answer.response.headers, MODE_REDIRECT);
      EXPECT_EQ(s.home.read("device"), std::to_string(c.device) + "\t" + port + "\n");
      EXPECT_EQ(s.station.stream->state, c.device >= -1 ? SourceStream::Capturing : SourceStream::Closed);
      EXPECT_NE(s.get("/velvaronix").body().find(c.said), std::string::npos);
    } else {
      EXPECT_EQ(answer.code(), 200);
      EXPECT_NE(answer.body().find(c.said), std::string::npos) << answer.body();
      EXPECT_NE(answer.body().find("<form name=f>"), std::string::npos);
      EXPECT_EQ(s.home.read("device"), "as it was");
      EXPECT_EQ(s.driver.count("open"), 0);
    }
  }
}

// The device page holds the gain's form (POST, with the token, the gain in use) and the
// loudness reset. A gain from -20 to 20 dB is applied to the stream, written to settings/gain
// and said on the main page; anything else changes and writes nothing and the form comes
// again saying why.
TEST(DevicePage, TheGainFormSetsTheGainAndTheResetStartsTheProgrammeAfresh) {
  const std::string refused = "<p id=refused>The gain must be a number of dB from -20 to 20, such as 6 or -3.5.</p>";
  const struct {
    std::string gain;
    std::optional<double> applied;  // none: refused
    const char* said;
  } cases[] = {
      {"6", 6, "<p id=done>Input gain set to 6 dB.</p>"},
      {"-3.5", -3.5, "<p id=done>Input gain set to -3.5 dB.</p>"},
      {"%2020%20", 20, "<p id=done>Input gain set to 20 dB.</p>"},
      {"0.004", 0, "<p id=done>Input gain kept as it was.</p>"},  // hundredths: no change
      {"21", std::nullopt, ""},
      {"-20.5", std::nullopt, ""},
      {"6dB", std::nullopt, ""},
      {"1e1", std::nullopt, ""},
      {"%27%3E", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    PanelStation s;
    s.home.write("gain", "as it was");
    const Answer answer = s.get("/velvaronix?mode=setgain&gain=" + c.gain + "&submit=Apply");
    if (c.applied) {
      EXPECT_EQ(answer.code(), 303);
      EXPECT_EQ(s.station.snapshot()->input_gain, *c.applied);
      EXPECT_EQ(s.station.stream->gain(), *c.applied);
      if (*c.applied != 0) {
        EXPECT_EQ(read_gain(s.home.dir()), *c.applied);
      }
      EXPECT_NE(s.get("/velvaronix").body().find(c.said), std::string::npos);
    } else {
      EXPECT_EQ(answer.code(), 200);
      EXPECT_NE(answer.body().find(refused), std::string::npos) << answer.body();
      EXPECT_NE(answer.body().find("<form method=post action='/velvaronix'>\n<input type=hidden name=mode value=setgain>"),
                std::string::npos);
      if (c.gain == "%27%3E") {
        EXPECT_NE(answer.body().find("name=gain value='&apos;&gt;'>"), std::string::npos) << "what was sent, escaped";
      }
      EXPECT_EQ(s.station.snapshot()->input_gain, 0);
      EXPECT_EQ(s.home.read("gain"), "as it was");
    }
  }

  PanelStation s;
  ASSERT_EQ(s.get("/velvaronix?mode=setgain&gain=-3.5&submit=Apply").code(), 303);
  const std::string page = s.get("/velvaronix?mode=configdevice").body();
  EXPECT_NE(page.find("<h2 id=inputgain>Input Gain</h2>\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<input type=hidden name=mode value=setgain>\n<input type=hidden name=token value='feedc0de'>\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>Gain (dB)</td><td><input type=text name=gain value='-3.5'></td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<form method=post action='/velvaronix'>\n<input type=hidden name=mode value=resetloudness>\n"
                      "<input type=hidden name=token value='feedc0de'>\n"
                      "<input type=submit name=submit value='Reset integrated loudness'>\n</form>\n"),
            std::string::npos)
      << page;
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.get("/velvaronix?mode=resetloudness&submit=Reset+integrated+loudness").code(), 303);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("integrated loudness and loudness range reset from the panel"),
            std::string::npos);
  EXPECT_NE(s.get("/velvaronix").body().find("<p id=done>Integrated loudness and loudness range measured afresh from "
                                             "now.</p>"),
            std::string::npos);
}

// The form sends both fields: the one left as it was moves nothing. Capture that runs on the
// device is not restarted.
TEST(DevicePage, AFieldLeftAsItWasMovesNothing) {
  PanelStation s;
  s.driver.devices = {"a", "b"};
  s.load_device(0, "/dev/serial/by-id/usb-tuner");
  s.start_capture();
  EXPECT_EQ(s.get("/velvaronix?mode=configdevice&device=0&comport=%2Fdev%2Fserial%2Fby-id%2Fusb-tuner&submit=Apply").code(),
            303);
  for (const char* call : {"stop", "reset", "close", "open", "start"}) EXPECT_EQ(s.driver.count(call), 0) << call;
  EXPECT_EQ(s.station.stream->state, SourceStream::Capturing);
}

TEST(ServerPage, FormShowsTheAddressAndPortButNeverThePassword) {
  PanelStation s;
  s.station.apply_server("radio's <host>", "secret", static_cast<std::int32_t>(4294967295u), false);
  EXPECT_EQ(s.get("/velvaronix?mode=configserver").body(),
            "<h2 id=scserver>Configure SHOUTcast Server</h2>\n"
            "<p>Input server address, port and source password. The password field is always empty: left empty, it "
            "keeps the stored password for the same address and port.</p>\n"
            "<form method=post action='/velvaronix'>\n"
            "<input type=hidden name=mode value=configserver>\n"
            "<input type=hidden name=token value='feedc0de'>\n"
            "<table>\n"
            "<tr>\n"
            "<td>Address</td><td><input type=text name=address value='radio&apos;s &lt;host&gt;'></td>\n"
            "</tr>\n"
            "<tr>\n"
            "<td>Port</td><td><input type=text name=port value='4294967295'></td>\n"
            "</tr>\n"
            "<tr>\n"
            "<td>Password</td><td><input type=password name=password value=''></td>\n"
            "</tr>\n"
            "<tr>\n"
            "<td></td><td><input type=submit name=submit value='Apply'></td>\n"
            "</tr>\n"
            "</table>\n"
            "</form>\n");
}

TEST(ServerPage, SubmitAppliesTheServerAndLogsInToIt) {
  test_peer::ServerPair server = test_peer::make_server_pair();
  ASSERT_TRUE(server.source);
  const std::string port = std::to_string(server.base_port);
  PanelStation s;
  s.station.apply_server("127.0.0.1", "stored", server.base_port, false);

  // An empty password field keeps the stored password for the stored server: with the
  // stored address and port (or the stored password typed) nothing changes, nothing is
  // written and no login is made, and the main page says so.
  s.home.write("scserver", "as it was");
  for (const std::string& typed : {std::string(), std::string("stored")}) {
    Answer same = s.get("/velvaronix?mode=configserver&address=127.0.0.1&port=" + port + "&password=" + typed + "&submit=Apply");
    EXPECT_EQ(same.code(), 303) << typed;
    EXPECT_EQ(same.response.headers, MODE_REDIRECT);
    EXPECT_EQ(s.station.stream->endpoint.password, "stored");
    EXPECT_NE(s.get("/velvaronix").body().find("<p id=done>Nothing changed.</p>"), std::string::npos) << typed;
  }
  EXPECT_EQ(s.home.read("scserver"), "as it was");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server.source->connections().empty());

  // A new password for the same server is a change: applied, saved and logged in with.
  Answer answer = s.get("/velvaronix?mode=configserver&address=127.0.0.1&port=" + port + "&password=fresh&submit=Apply");
  EXPECT_EQ(answer.code(), 303);
  EXPECT_EQ(answer.response.headers, MODE_REDIRECT);
  EXPECT_EQ(s.station.snapshot()->server_address, "127.0.0.1");
  EXPECT_EQ(s.station.snapshot()->server_port, server.base_port);
  EXPECT_EQ(s.station.stream->endpoint.password, "fresh");
  EXPECT_EQ(s.station.stream->state, SourceStream::Capturing);
  EXPECT_TRUE(server.source->wait_until([](auto& c) { return c.size() == 1 && c[0].starts_with("fresh\n"); }));
  EXPECT_EQ(s.home.read("scserver"), "127.0.0.1\t" + port + "\tfresh");
  EXPECT_NE(s.get("/velvaronix").body().find("<p id=done>Server set to 127.0.0.1:" + port + ", logging in.</p>"),
            std::string::npos);

  // With another address or port the stored password would go to whoever asked for the
  // change: nothing is applied, and the form comes back with what was typed.
  for (const std::string& query : std::vector<std::string>{"address=attacker.example&port=" + port, "address=127.0.0.1&port=8000",
                                   "address=127.0.0.1&port=" + std::to_string(server.base_port == 65534 ? 1 : server.base_port + 1)}) {
    answer = s.get("/velvaronix?mode=configserver&" + query + "&password=&submit=Apply");
    EXPECT_EQ(answer.code(), 200) << query;
    EXPECT_NE(answer.body().find("<p id=refused>A new server address or port needs its password"),
              std::string::npos) << query;
    EXPECT_NE(answer.body().find("<form method=post action='/velvaronix'>"), std::string::npos) << query;
    EXPECT_EQ(answer.body().find("fresh"), std::string::npos) << query;
    EXPECT_EQ(s.station.snapshot()->server_address, "127.0.0.1") << query;
    EXPECT_EQ(s.station.snapshot()->server_port, server.base_port) << query;
    EXPECT_EQ(s.home.read("scserver"), "127.0.0.1\t" + port + "\tfresh") << query;
  }
  answer = s.get("/velvaronix?mode=configserver&address=%3Cb%3Enew&port=80%27&password=&submit=Apply");
  EXPECT_NE(answer.body().find("name=address value='&lt;b&gt;new'"), std::string::npos);
  EXPECT_NE(answer.body().find("name=port value='80&apos;'"), std::string::npos);

  // A new password, with a tab that it keeps and a line break that becomes a space. Nothing
  // listens on the port, so that the login reaches nobody.
  const std::string unused = std::to_string(test_peer::unused_port());
  answer = s.get("/velvaronix?mode=configserver&address=localhost&port=" + unused + "&password=new%09pass%0A&submit=Apply");
  EXPECT_EQ(answer.code(), 303);
  EXPECT_EQ(s.station.snapshot()->server_address, "localhost");
  EXPECT_EQ(s.station.stream->endpoint.password, "new\tpass ");
  EXPECT_EQ(s.home.read("scserver"), "localhost\t" + unused + "\tnew\tpass ");
  EXPECT_NE(s.get("/velvaronix").body().find("<p id=done>Server set to localhost:" + unused + ", logging in.</p>"),
            std::string::npos);
}

// A server that cannot be right is not applied, not logged in to and not saved: the form
// comes back with what was typed and the reason.
TEST(ServerPage, NonsenseIsRefusedWithAReason) {
  const std::string bad_port = "<p id=refused>The port must be a number from 1 to 65534 (the source connects to port + 1).</p>";
  const std::string bad_address = "<p id=refused>The server address must not hold spaces or control characters.</p>";
  const struct {
    const char* fields;
    std::string said;
  } cases[] = {
      {"address=&port=8000", "<p id=refused>Enter the server's address.</p>"},
      {"port=8000", "<p id=refused>Enter the server's address.</p>"},
      {"address=radio%20host&port=8000", bad_address},
      {"address=host%09&port=8000", bad_address},
      {"address=%1B%5B2Jhost&port=8000", bad_address},
      {"address=host%0D%0Aforged&port=8000", bad_address},
      {"address=host%7F&port=8000", bad_address},
      {"address=host&port=0", bad_port},
      {"address=host&port=65535", bad_port},
      {"address=host&port=99999", bad_port},
      {"address=host&port=-1", bad_port},
      {"address=host&port=4294967295", bad_port},
      {"address=host&port=abc", bad_port},
      {"address=host&port=", bad_port},
      {"address=host&port=80x", bad_port},
      {"address=host", bad_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    PanelStation s;
    s.station.apply_server("old", "stored", 8000, false);
    s.home.write("scserver", "as it was");
    const Answer answer = s.get(std::string("/velvaronix?mode=configserver&") + c.fields + "&password=new&submit=Apply");
    EXPECT_EQ(answer.code(), 200);
    EXPECT_NE(answer.body().find(c.said), std::string::npos) << answer.body();
    EXPECT_NE(answer.body().find("<form method=post action='/velvaronix'>"), std::string::npos);
    EXPECT_EQ(answer.body().find("new"), std::string::npos);  // the password typed is not shown
    EXPECT_EQ(s.station.snapshot()->server_address, "old");
    EXPECT_EQ(s.station.snapshot()->server_port, 8000u);
    EXPECT_EQ(s.station.stream->endpoint.password, "stored");
    EXPECT_EQ(s.station.stream->state, SourceStream::Closed);
    EXPECT_EQ(s.home.read("scserver"), "as it was");
  }
}

// Tunings that cannot be right tune nothing and write nothing: the main page comes back with
// the typed values in the manual tune form and the reason above it. One outside the broadcast
// band is tuned, with a note.
TEST(ControlPage, TuningNonsenseIsRefusedWithAReason) {
  const struct {
    const char* query;
    const char* said;
    const char* band_checked;  // the radio button marked again, or null
    const char* typed;         // the frequency field's value again
  } refused[] = {
      {"f=88.3", "Choose a band, AM or FM, to tune.", nullptr, "88.3"},
      {"band=xm&f=88.3", "Choose a band, AM or FM, to tune.", nullptr, "88.3"},
      {"band=fm", "Enter a frequency in MHz.", "fm", ""},
      {"band=am&f=+++", "Enter a frequency in kHz.", "am", "   "},
      {"band=fm&f=abc", "&quot;abc&quot; is not a frequency: enter a number, 88.3 for example (MHz).", "fm", "abc"},
      {"band=AM&f=%3Cb%3E", "&quot;&lt;b&gt;&quot; is not a frequency: enter a number, 594 for example (kHz).", "am",
       "&lt;b&gt;"},
      {"band=fm&f=88.3x", "&quot;88.3x&quot; is not a frequency", "fm", "88.3x"},
      {"band=fm&f=1e2", "&quot;1e2&quot; is not a frequency", "fm", "1e2"},
      {"band=fm&f=inf", "&quot;inf&quot; is not a frequency", "fm", "inf"},
      {"band=fm&f=nan", "&quot;nan&quot; is not a frequency", "fm", "nan"},
      {"band=fm&f=8.8.3", "&quot;8.8.3&quot; is not a frequency", "fm", "8.8.3"},
      {"band=fm&f=88%2C3", "&quot;88,3&quot; is not a frequency: enter a number, 88.3 for example (MHz).", "fm",
       "88,3"},
      {"band=am&f=594.9",
       "&quot;594.9&quot; is not a frequency the tuner takes: AM frequencies are whole kHz, 594 for example.", "am",
       "594.9"},
      {"band=fm&f=-5", "The frequency must be above zero.", "fm", "-5"},
      {"band=fm&f=0", "The frequency must be above zero.", "fm", "0"},
      {"band=fm&f=0.004", "An FM frequency for the tuner is 0.01 to 21474836.47 MHz.", "fm", "0.004"},
      {"band=fm&f=21474836.48", "An FM frequency for the tuner is 0.01 to 21474836.47 MHz.", "fm", "21474836.48"},
      {"band=am&f=0.9", "An AM frequency for the tuner is 1 to 2147483647 kHz.", "am", "0.9"},
      {"band=am&f=2147483648", "An AM frequency for the tuner is 1 to 2147483647 kHz.", "am", "2147483648"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    PanelStation s;
    s.station.set_panel_notice({"earlier", std::nullopt, ""});
    s.station.keep_panel_notice("");
    const Answer answer = s.get(std::string("/velvaronix?mode=tune&") + c.query);
    EXPECT_EQ(answer.code(), 200);
    EXPECT_EQ(answer.response.headers, PAGE_HEADERS);
    const std::string body = answer.body();
    EXPECT_NE(body.find("<h2 id=manualtune>Manual Tune</h2>\n<p id=refused>" + std::string(c.said)), std::string::npos)
        << body;
    EXPECT_NE(body.find("<input type=text name=f value='" + std::string(c.typed) + "'>"), std::string::npos) << body;
    for (const char* band : {"am", "fm"}) {
      const bool checked = c.band_checked && std::string(c.band_checked) == band;
      EXPECT_EQ(body.find(std::string("value=") + band + " checked>") != std::string::npos, checked) << band;
    }
    EXPECT_EQ(body.find("id=done"), std::string::npos);
    EXPECT_EQ(s.station.snapshot()->band, Band::None);
    EXPECT_FALSE(std::filesystem::exists(s.home.settings_file("tune")));
  }

  const struct {
    const char* query;
    Band band;
    double frequency;
    const char* file;
    const char* said;
  } applied[] = {
      {"band=fm&f=+88.3+", Band::FM, 88.3, "FM88.30", "Tuned to 88.30MHz FM."},
      {"band=FM&f=108", Band::FM, 108, "FM108.00", "Tuned to 108.00MHz FM."},
      {"band=am&f=594", Band::AM, 594, "AM594", "Tuned to 594kHz AM."},
      {"band=fm&f=200", Band::FM, 200, "FM200.00",
       "Tuned to 200.00MHz FM. 200.00MHz FM is outside the FM broadcast band (64-108 MHz): applied all the same, "
       "since tuners differ."},
      {"band=am&f=99999", Band::AM, 99999, "AM99999",
       "Tuned to 99999kHz AM. 99999kHz AM is outside the AM broadcast band (150-30000 kHz): applied all the same, "
       "since tuners differ."},
  };
  for (const auto& c : applied) {
    SCOPED_TRACE(c.query);
    PanelStation s;
    ASSERT_TRUE(s.open_tuner());
    const Answer answer = s.get(std::string("/velvaronix?mode=tune&") + c.query);
    EXPECT_EQ(answer.code(), 303);
    EXPECT_EQ(answer.response.headers.back(), "Location: /velvaronix");
    EXPECT_EQ(s.station.snapshot()->band, c.band);
    EXPECT_EQ(s.station.snapshot()->frequency, c.frequency);
    EXPECT_EQ(s.home.read("tune"), c.file);
    EXPECT_NE(s.get("/velvaronix").body().find(std::string("<p id=done>") + c.said + "</p>\n"), std::string::npos);
  }
}

}  // namespace

namespace {

// A change asked for by another site's page (as the browser marks it) is refused and changes
// nothing; the same requests from the panel's own pages, or without the header, go through;
// pages that only show are never refused.
TEST(PanelCallback, RefusesChangesThatAnotherSitesPageAskedFor) {
  struct Case {
    const char* target;
    const char* fetch_site;  // null: no header
    int code;
  };
  const Case cases[] = {
      // The panel's token does not let another site's page through.
      {"/velvaronix?mode=tune&band=fm&f=90.1&token=feedc0de", "cross-site", 403},
      {"/velvaronix?mode=tune&band=fm&f=90.1&token=feedc0de", "same-site", 403},
      {"/velvaronix?mode=insertpreset&band=fm&f=90.1&desc=x&submit=Insert&token=feedc0de", "cross-site", 403},
      {"/velvaronix?mode=configserver&address=evil&port=1&password=&submit=Apply", "cross-site", 403},
      {"/velvaronix?mode=tune&band=fm&f=90.1&token=feedc0de", "same-origin", 303},
      {"/velvaronix?mode=tune&band=fm&f=90.1&token=feedc0de", "none", 303},
      {"/velvaronix?mode=tune&band=fm&f=90.1&token=feedc0de", nullptr, 303},
      {"/velvaronix", "cross-site", 200},
      {"/velvaronix?mode=configserver", "cross-site", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.fetch_site ? c.fetch_site : "(none)"));
    PanelStation s;
    ASSERT_TRUE(s.open_tuner());
    httpserver::HTTP_Request request;
    request.lines = {std::string("GET ") + c.target + " HTTP/1.1", "Host: 127.0.0.1:8080"};
    if (c.fetch_site) request.lines.push_back(std::string("sec-fetch-SITE:  ") + c.fetch_site + " ");
    HTTP_Response response;
    testing::internal::CaptureStderr();
    panel::AccessGuard guard;
    const HTTP_Status* status = panel::access_guard_callback(&guard, c.target, request, response);
    if (!status) status = panel_callback(&s.station, c.target, request, response);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, c.code);
    if (c.code == 403) {
      EXPECT_EQ(response.headers, (std::vector<std::string>{"X-Frame-Options: DENY",
                                                           "Content-Security-Policy: frame-ancestors 'none'"}));
      EXPECT_EQ(s.station.snapshot()->band, Band::None);
      EXPECT_TRUE(s.station.snapshot()->fm_presets.empty());
      EXPECT_TRUE(s.station.snapshot()->server_address.empty());
      EXPECT_NE(logged.find("refused a change requested by another site's page"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// Fills in what the two server kinds have in common. Fields such as mount, directory and days keep
// their defaults and are set by the caller where needed.
OutputSettings output_of(DestinationKind kind, std::string address, std::uint32_t port, std::string password) {
  OutputSettings output;
  output.kind = kind;
  output.address = std::move(address);
  output.port = port;
  output.password = std::move(password);
  return output;
}

// The further destinations stand under the server section with kind and where they go,
// every value escaped, never a password; with none there is only the way to add one.
TEST(OutputsSection, ListsTheDestinationsButNeverAPassword) {
  PanelStation s;
  const std::string none = s.get("/velvaronix").body();
  EXPECT_TRUE(none.ends_with("<p><a href='/velvaronix?mode=configserver'>Configure SHOUTcast server.</a></p>\n"
                             "<p><a href='/velvaronix?mode=addoutput'>Add a destination.</a></p>\n"))
      << none;

  OutputSettings mount = output_of(DestinationKind::Icecast2, "ice<1>", 8000, "secret-1");
  mount.mount = "/a'b";
  OutputSettings store;
  store.kind = DestinationKind::Archive;
  OutputSettings other_store = store;
  other_store.directory = join_path(s.home.dir(), "a&b");
  other_store.days = 1;
  testing::internal::CaptureStderr();
  for (const OutputSettings& output :
       {mount, output_of(DestinationKind::Shoutcast1, "sc.example", 8000, "secret-2:#2"), store, other_store})
    ASSERT_TRUE(s.station.add_output(output));
  testing::internal::GetCapturedStderr();
  const std::string page = s.get("/velvaronix").body();
  const std::size_t section = page.find("<h2 id=outputs>Further Destinations</h2>\n");
  ASSERT_NE(section, std::string::npos) << page;
  EXPECT_GT(section, page.find("Configure SHOUTcast server."));
  const std::string listed = page.substr(section);
  std::size_t at = 0;
  for (const std::string& row : std::vector<std::string>{"<tr>\n<th>Kind</th><th>Destination</th><th>State</th>\n</tr>\n",
                                "<tr>\n<td>icecast2</td><td>ice&lt;1&gt;:8000/a&apos;b</td><td>",
                                "<tr>\n<td>shoutcast1</td><td>sc.example:8000</td><td>",
                                "<tr>\n<td>archive</td><td>" + escape_html(join_path(s.home.dir(), "archive")) +
                                    ", 7 days</td><td>",
                                "<tr>\n<td>archive</td><td>" + escape_html(join_path(s.home.dir(), "a&b")) +
                                    ", 1 day</td><td>",
                                "</table>\n<p><a href='/velvaronix?mode=addoutput'>Add a destination.</a> "
                                "<a href='/velvaronix?mode=removeoutput'>Remove a destination.</a></p>\n"}) {
    const std::size_t found = listed.find(row, at);
    EXPECT_NE(found, std::string::npos) << row << "\n" << listed;
    if (found != std::string::npos) at = found + row.size();
  }
  EXPECT_EQ(page.find("secret"), std::string::npos) << page;
}

// The add mode: a choice of kind, then the kind's form (POST, the password field always
// empty); a submit that reads adds the destination and goes back to the main page, one that
// does not brings the form back with what was typed and why.
TEST(AddOutputPage, AddsOrSaysWhyNot) {
  PanelStation s;
  const std::string choice = s.get("/velvaronix?mode=addoutput").body();
  EXPECT_EQ(choice, "<h2 id=addoutput>Add a destination</h2>\n"
                    "<p><a href='/velvaronix?mode=addoutput&kind=icecast2'>Icecast2 mount</a></p>\n"
                    "<p><a href='/velvaronix?mode=addoutput&kind=shoutcast1'>SHOUTcast v1 server</a></p>\n"
                    "<p><a href='/velvaronix?mode=addoutput&kind=archive'>Archive</a></p>\n");
  EXPECT_EQ(s.get("/velvaronix?mode=addoutput&kind=other").body(), choice);
  EXPECT_EQ(s.get("/velvaronix?mode=addoutput&kind=shoutcast1").body(),
            "<h2 id=addoutput>Add a destination: SHOUTcast v1 server</h2>\n"
            "<form method=post action='/velvaronix'>\n"
            "<input type=hidden name=mode value=addoutput>\n"
            "<input type=hidden name=kind value=shoutcast1>\n"
            "<input type=hidden name=token value='feedc0de'>\n"
            "<table>\n"
            "<tr>\n<td>Address</td><td><input type=text name=address value=''></td>\n</tr>\n"
            "<tr>\n<td>Port</td><td><input type=text name=port value=''></td>\n</tr>\n"
            "<tr>\n<td>Password</td><td><input type=password name=password value=''></td>\n</tr>\n"
            "<tr>\n"
            "<td></td><td><input type=submit name=submit value='Add'></td>\n"
            "</tr>\n"
            "</table>\n"
            "</form>\n");
  const std::string icecast_form = s.get("/velvaronix?mode=addoutput&kind=icecast2").body();
  for (const char* field : {"address", "port", "mount", "user", "name", "description", "url", "genre"})
    EXPECT_NE(icecast_form.find(std::string("<input type=text name=") + field + " value=''>"), std::string::npos)
        << field;
  EXPECT_NE(icecast_form.find("<input type=password name=password value=''>"), std::string::npos);
  EXPECT_NE(icecast_form.find("<select name=codec><option value=mp3 selected>MP3</option><option value=opus>Opus"
                              "</option></select>"),
            std::string::npos)
      << icecast_form;
  EXPECT_NE(icecast_form.find("<input type=text name=kbps value=''>"), std::string::npos);
  EXPECT_NE(s.get("/velvaronix?mode=addoutput&kind=archive").body().find("<input type=text name=days value=''>"),
            std::string::npos);

  const struct {
    std::string query;
    const char* refusal;  // null: added
  } cases[] = {
      {"kind=shoutcast1&address=127.0.0.1&port=8000&password=secret%3A%232", nullptr},
      {"kind=icecast2&address=ice&port=8000&mount=%2Flive&user=&password=secret-ice&name=Radio+Caf%C3%A9", nullptr},
      {"kind=archive&directory=&days=", nullptr},
      {"kind=shoutcast1&address=%3Cb%3E&port=65535&password=secret-x", "Not added: the port must be a whole number from 1 to 65534."},
      {"kind=icecast2&address=ice&port=80&mount=live&password=secret-x", "Not added: the mount must begin with &quot;/&quot;."},
      {"kind=icecast2&address=ice&port=80&mount=%2Fa&password=secret%09x", "Not added: the password must not hold a tab."},
      {"kind=archive&directory=%2Fa&days=0", "Not added: the days must be a whole number from 1 to 36500."},
      {"kind=shoutcast1&address=&port=8000&password=secret-x", "Not added: the server needs an address."},
      {"kind=icecast2&address=ice&port=8443&mount=%2Ftls&password=secret-tls&tls=on&pin="
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D", nullptr},
      {"kind=icecast2&address=ice&port=8443&mount=%2Fa&password=secret-x&pin="
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D", "Not added: a pin needs tls."},
      {"kind=icecast2&address=ice&port=8443&mount=%2Fa&password=secret-x&tls=on&pin=abc",
       "Not added: the pin must be the SHA-256 of the server&apos;s public key, in base64 (44 characters) or hex "
       "(64 digits)."},
      {"kind=icecast2&address=ice&port=8000&mount=%2Fo.opus&password=secret-o&codec=opus&kbps=64", nullptr},
      {"kind=archive&directory=&days=3&codec=opus&kbps=", nullptr},
      // A bitrate for MP3 is of no use and left aside.
      {"kind=icecast2&address=ice&port=8000&mount=%2Fm&password=secret-m&codec=mp3&kbps=64", nullptr},
      {"kind=icecast2&address=ice&port=8000&mount=%2Fa&password=secret-x&codec=opus&kbps=300",
       "Not added: the Opus bitrate must be a whole number of kbit/s from 16 to 256."},
      // Words in the bitrate never become words of the line (here: tls).
      {"kind=icecast2&address=ice&port=8000&mount=%2Fa&password=secret-x&codec=opus&kbps=64+tls",
       "Not added: the Opus bitrate must be a whole number of kbit/s from 16 to 256."},
      {"kind=shoutcast1&address=sc&port=8000&password=secret-x&codec=opus&kbps=64", nullptr},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const Answer answer = s.get("/velvaronix?mode=addoutput&" + c.query + "&submit=Add");
    if (!c.refusal) {
      EXPECT_EQ(answer.code(), 303) << c.query << answer.response.body;
      EXPECT_EQ(answer.response.headers, MODE_REDIRECT) << c.query;
      continue;
    }
    EXPECT_EQ(answer.code(), 200) << c.query;
    const std::string body = answer.body();
    EXPECT_NE(body.find(std::string("<p id=refused>") + c.refusal + "</p>\n"), std::string::npos) << body;
    EXPECT_NE(body.find("<form method=post action='/velvaronix'>"), std::string::npos) << body;
    EXPECT_EQ(body.find("secret"), std::string::npos) << body;
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  // What was typed comes back, escaped.
  const std::string again =
      s.get("/velvaronix?mode=addoutput&kind=shoutcast1&address=%3Cb%3E%27&port=0&password=secret-x&submit=Add").body();
  EXPECT_NE(again.find("name=address value='&lt;b&gt;&apos;'"), std::string::npos) << again;
  EXPECT_NE(again.find("name=port value='0'"), std::string::npos) << again;

  ASSERT_EQ(s.station.snapshot()->outputs.size(), 8u);
  EXPECT_EQ(s.station.snapshot()->outputs[0].password, "");  // the readers get none
  EXPECT_EQ(read_outputs(s.home.dir())[0].password, "secret:#2");
  EXPECT_EQ(s.station.snapshot()->outputs[1].name, "Radio Café");
  EXPECT_EQ(s.station.snapshot()->outputs[2].days, 7);
  EXPECT_TRUE(s.station.snapshot()->outputs[3].tls.on);
  EXPECT_EQ(s.station.snapshot()->outputs[3].tls.pin.size(), 32u);
  EXPECT_EQ(s.home.read("outputs"), "shoutcast1\t127.0.0.1\t8000\tsecret:#2\n"
                                    "icecast2\tice\t8000\t/live\t\tsecret-ice\tRadio Café\n"
                                    "archive\t\t7\n"
                                    "icecast2 tls pin=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\tice\t8443\t/tls\t\t"
                                    "secret-tls\n"
                                    "icecast2 opus=64\tice\t8000\t/o.opus\t\tsecret-o\n"
                                    "archive opus\t\t3\n"
                                    "icecast2\tice\t8000\t/m\t\tsecret-m\n"
                                    "shoutcast1\tsc\t8000\tsecret-x\n");
  // The rows say the codec.
  const std::string list = s.get("/velvaronix?mode=removeoutput").body();
  EXPECT_NE(list.find("<td>icecast2</td><td>ice:8000/o.opus, Opus 64 kbit/s</td>"), std::string::npos) << list;
}

// The remove mode lists each destination with its own form; a submit removes the one that
// its row showed, and none when the list has changed since.
TEST(RemoveOutputPage, RemovesTheDestinationItsRowShowed) {
  PanelStation s;
  EXPECT_EQ(s.get("/velvaronix?mode=removeoutput").body(),
            "<h2 id=removeoutput>Remove a destination</h2>\n<p>No further destinations are set.</p>\n");
  OutputSettings mount = output_of(DestinationKind::Icecast2, "ice", 8000, "secret-1");
  mount.mount = "/live";
  for (const OutputSettings& output : {output_of(DestinationKind::Shoutcast1, "a'b", 8000, "secret-2"), mount})
    ASSERT_TRUE(s.station.add_output(output));
  EXPECT_EQ(s.get("/velvaronix?mode=removeoutput").body(),
            "<h2 id=removeoutput>Remove a destination</h2>\n"
            "<table>\n"
            "<tr>\n<td>shoutcast1</td><td>a&apos;b:8000</td>\n"
            "<td><form method=post action='/velvaronix'><input type=hidden name=mode value=removeoutput>"
            "<input type=hidden name=n value=0><input type=hidden name=shown value='shoutcast1 a&apos;b:8000'>"
            "<input type=hidden name=token value='feedc0de'><input type=submit name=submit value='Remove'></form></td>\n</tr>\n"
            "<tr>\n<td>icecast2</td><td>ice:8000/live</td>\n"
            "<td><form method=post action='/velvaronix'><input type=hidden name=mode value=removeoutput>"
            "<input type=hidden name=n value=1><input type=hidden name=shown value='icecast2 ice:8000/live'>"
            "<input type=hidden name=token value='feedc0de'><input type=submit name=submit value='Remove'></form></td>\n</tr>\n"
            "</table>\n");

  for (const char* query : {"n=0&shown=icecast2+ice%3A8000%2Flive", "n=2&shown=icecast2+ice%3A8000%2Flive",
                            "n=x&shown=", "shown=shoutcast1+a%27b%3A8000"}) {
    const Answer answer = s.get(std::string("/velvaronix?mode=removeoutput&") + query + "&submit=Remove");
    EXPECT_EQ(answer.code(), 200) << query;
    EXPECT_NE(answer.body().find("<p id=refused>Nothing removed: the list has changed since the page was made.</p>\n"),
              std::string::npos) << query;
    EXPECT_EQ(s.station.snapshot()->outputs.size(), 2u) << query;
  }
  testing::internal::CaptureStderr();
  const Answer answer = s.get("/velvaronix?mode=removeoutput&n=1&shown=icecast2+ice%3A8000%2Flive&submit=Remove");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.code(), 303);
  ASSERT_EQ(s.station.snapshot()->outputs.size(), 1u);
  EXPECT_EQ(s.station.snapshot()->outputs[0].address, "a'b");
  EXPECT_EQ(s.home.read("outputs"), "shoutcast1\ta'b\t8000\tsecret-2\n");
  EXPECT_NE(logged.find("destination removed: icecast2 ice:8000/live (1 further destination)"), std::string::npos)
      << logged;
}

// The destination, gain and loudness-reset modes take their changes by POST only, like the
// server form; a POST reaches no other mode.
TEST(PanelCallback, TheDestinationFormsArePostedAndOnlyPosted) {
  const struct {
    bool post;
    const char* query;
    int code;
  } cases[] = {
      {true, "mode=addoutput&kind=archive&directory=&days=3&submit=Add", 303},
      {false, "mode=addoutput&kind=archive&directory=&days=3&submit=Add", 405},
      {false, "mode=addoutput&kind=archive", 200},
      {true, "mode=removeoutput&n=0&shown=x&submit=Remove", 200},
      {false, "mode=removeoutput&n=0&shown=x&submit=Remove", 405},
      {false, "mode=removeoutput", 200},
      {false, "mode=setgain&gain=6&submit=Apply", 405},
      {false, "mode=resetloudness&submit=Reset+integrated+loudness", 405},
      {true, "mode=configserver", 200},
      {true, "mode=tune&band=fm&f=90.1", 405},
      {true, "mode=insertpreset&tune=FM90.10&desc=x&submit=Insert", 405},
      {true, "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.post ? "POST " : "GET ") + c.query);
    PanelStation s;
    const std::string target = std::string("/velvaronix?") + c.query;
    httpserver::HTTP_Request request;
    request.lines = {std::string(c.post ? "POST /velvaronix" : "GET " + target) + " HTTP/1.1", "Host: 127.0.0.1",
                     "X-Velvaronix-Control: 1"};
    if (c.post) request.form = c.query;
    HTTP_Response response;
    testing::internal::CaptureStderr();
    const HTTP_Status* status = panel_callback(&s.station, target.c_str(), request, response);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, c.code);
    if (c.code == 405) {
      EXPECT_TRUE(s.station.snapshot()->outputs.empty());
      EXPECT_EQ(s.station.snapshot()->input_gain, 0);
    }
  }
}

}  // namespace

namespace {

// What the panel's callback makes of a change request, by how it came and what proves that
// the panel (or a script) asked for it: only a proven change changes anything; an unproven
// GET gets the page that asks, a POST or a GET of a POST form's change gets no page built
// from its fields, and a password never stands in what comes back.
TEST(PanelCallback, ChangesOnlyWhatThePanelOrAScriptProvablyAskedFor) {
  const std::string token = "&token=feedc0de";
  const std::string header = "X-Velvaronix-Control: 1";
  const std::string tune = "mode=tune&band=fm&f=90.1";
  const std::string insert = "mode=insertpreset&tune=FM90.10&desc=News+%3Cb%3E&submit=Insert";
  const std::string remove = "mode=deletepreset&tune=FM80.70&submit=Delete";
  const std::string device = "mode=configdevice&device=-1&comport=%2Fdev%2Fx&submit=Apply";
  const std::string server = "mode=configserver&address=elsewhere&port=9000&password=pw-in-url&submit=Apply";
  const std::string add = "mode=addoutput&kind=archive&directory=&days=3&submit=Add";
  enum Changed { Nothing, Tuned, Inserted, Deleted, DeviceSet, ServerSet, Added };
  const struct {
    bool post;
    std::string query;
    std::string header;
    int code;
    Changed changed;
    const char* shown;  // in the answer's body; null: nothing to look for
  } cases[] = {
      {false, tune, "", 200, Nothing, "<p id=question>Tune to 90.10MHz FM?</p>"},
      {false, tune + "&token=feedc0dd", "", 200, Nothing, "<p id=question>Tune to 90.10MHz FM?</p>"},
      {false, tune + "&token=", "", 200, Nothing, "<p id=question>Tune to 90.10MHz FM?</p>"},
      {false, tune + "&password=pw-in-url", "", 200, Nothing, "<p id=question>Tune to 90.10MHz FM?</p>"},
      {false, tune + token, "", 303, Tuned, nullptr},
      {false, tune, header, 303, Tuned, nullptr},
      {false, tune, "X-Velvaronix-Control: yes", 200, Nothing, "Tune to 90.10MHz FM?"},
      // A tuning that cannot be made changes nothing anyway: the main page says why.
      {false, "mode=tune&band=fm&f=abc", "", 200, Nothing, "&quot;abc&quot; is not a frequency"},
      {false, insert, "", 200, Nothing,
       "<p id=question>Insert 90.10MHz FM into the presets as &quot;News &lt;b&gt;&quot;?</p>"},
      {false, insert + token, "", 303, Inserted, nullptr},
      {false, remove, "", 200, Nothing, "<p id=question>Delete the preset 80.70MHz FM?</p>"},
      {false, remove, header, 303, Deleted, nullptr},
      {false, device, "", 200, Nothing,
       "<p id=question>Set the capture device to &quot;-1&quot; and the tuner port to &quot;/dev/x&quot;?</p>"},
      {false, device + token, "", 303, DeviceSet, nullptr},
      // The server form and the destination forms change by POST, and by POST only.
      {false, server, "", 405, Nothing, nullptr},
      {false, server + token, "", 405, Nothing, nullptr},
      {false, server, header, 405, Nothing, nullptr},
      {false, add + token, header, 405, Nothing, nullptr},
      {true, server, "", 403, Nothing, "did not come from the panel&apos;s own page"},
      {true, server + "&token=feedc0dd", "", 403, Nothing, "did not come from the panel&apos;s own page"},
      {true, server + token, "", 303, ServerSet, nullptr},
      {true, server, header, 303, ServerSet, nullptr},
      {true, add, "", 403, Nothing, "did not come from the panel&apos;s own page"},
      {true, add + token, "", 303, Added, nullptr},
      // A change of no mode that has a page to ask with is refused.
      {false, "submit=x", "", 403, Nothing, "did not come from the panel&apos;s own page"},
      {false, "mode=other&submit=x", "", 403, Nothing, nullptr},
      // Pages that only show need no proof.
      {false, "", "", 200, Nothing, "<h2 id=status>"},
      {false, "mode=configserver", "", 200, Nothing, "<form method=post action='/velvaronix'>"},
      {false, "mode=deletepreset", "", 200, Nothing, "<h2 id=deletepreset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.post ? "POST " : "GET ") + c.query + " | " + c.header);
    PanelStation s;
    s.load_presets({}, {{80.7, "eighty"}});
    s.station.apply_server("127.0.0.1", "stored", 8000, false);
    // Tunings need an open tuner port; the device form's cases keep the port in use, the
    // tuner's, which stands for /dev/x in the cases.
    ASSERT_TRUE(s.open_tuner());
    const std::string target = "/velvaronix?" + with_port(c.query, s.tuner.path());
    httpserver::HTTP_Request request;
    request.lines = {std::string(c.post ? "POST /velvaronix" : "GET " + target) + " HTTP/1.1", "Host: 127.0.0.1"};
    if (!c.header.empty()) request.lines.push_back(c.header);
    if (c.post) request.form = c.query;
    HTTP_Response response;
    testing::internal::CaptureStderr();
    const HTTP_Status* status = panel_callback(&s.station, target.c_str(), request, response);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, c.code) << response.body;
    if (c.shown) {
      EXPECT_NE(response.body.find(with_port(c.shown, s.tuner.path())), std::string::npos) << response.body;
    }
    EXPECT_EQ(response.body.find("pw-in-url"), std::string::npos) << response.body;
    EXPECT_EQ(logged.find("refused a change that came without") != std::string::npos, c.code == 403) << logged;

    EXPECT_EQ(s.station.snapshot()->band == Band::FM, c.changed == Tuned);
    EXPECT_EQ(s.station.snapshot()->fm_presets.size(), c.changed == Inserted ? 2u : c.changed == Deleted ? 0u : 1u);
    EXPECT_EQ(s.station.snapshot()->capture_device, c.changed == DeviceSet ? -1 : 0);
    EXPECT_EQ(s.station.snapshot()->server_address, c.changed == ServerSet ? "elsewhere" : "127.0.0.1");
    EXPECT_EQ(s.station.snapshot()->outputs.size(), c.changed == Added ? 1u : 0u);
    if (c.code == 200 && response.body.find("id=question") != std::string::npos) {
      // A browser without its key gets one with the page.
      ASSERT_EQ(response.headers.size(), PAGE_HEADERS.size() + 1);
      EXPECT_EQ(std::vector<std::string>(response.headers.begin(), response.headers.end() - 1), PAGE_HEADERS);
      EXPECT_TRUE(response.headers.back().starts_with("Set-Cookie: velvaronix_browser=")) << response.headers.back();
      // One button, a form of the station's own, that carries the token.
      EXPECT_NE(response.body.find("<form method=get action='/velvaronix'>"), std::string::npos);
      EXPECT_NE(response.body.find("<input type=hidden name=token value='feedc0de'>"), std::string::npos);
      EXPECT_EQ(response.body.find("<form", response.body.find("<form") + 1), std::string::npos);
    }
    if (c.code == 405 && !c.post) {
      EXPECT_NE(std::find(response.headers.begin(), response.headers.end(), "Allow: POST"), response.headers.end());
    }
  }
}

// The confirming page's button sends exactly what the address asked for, now with the
// token: pressed, it makes the change that the address would have made.
TEST(PanelCallback, TheConfirmingButtonMakesTheChangeItNames) {
  const struct {
    std::string query;
    const char* notice;
  } cases[] = {
      {"mode=tune&band=am&f=1134", "Tuned to 1134kHz AM."},
      {"mode=insertpreset&tune=FM90.10&desc=a%27b+%26+%3Cc%3E&submit=Insert", "Preset 90.10MHz FM stored."},
      {"mode=deletepreset&tune=FM80.70&submit=Delete", "Preset 80.70MHz FM deleted."},
      {"mode=configdevice&device=-2&comport=%2Fdev%2Fx&submit=Apply", "Capture off."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    PanelStation s;
    s.load_presets({}, {{80.7, "eighty"}});
    // Tunings need an open tuner port; the device form's cases keep the port in use, the
    // tuner's, which stands for /dev/x in the cases.
    ASSERT_TRUE(s.open_tuner());
    const std::string target = "/velvaronix?" + with_port(c.query, s.tuner.path());
    httpserver::HTTP_Request request;
    request.lines = {"GET " + target + " HTTP/1.1", "Host: 127.0.0.1"};
    HTTP_Response asked;
    testing::internal::CaptureStderr();
    const HTTP_Status* status = panel_callback(&s.station, target.c_str(), request, asked);
    ASSERT_NE(status, nullptr);
    ASSERT_EQ(status->code, 200);

    // The form's fields as the browser sends them: each hidden field, then the button.
    const std::string query = form_query(asked.body, "<form method=get action='/velvaronix'>");
    const std::string confirmed = "/velvaronix?" + query;
    request.lines = {"GET " + confirmed + " HTTP/1.1", "Host: 127.0.0.1"};
    HTTP_Response done;
    status = panel_callback(&s.station, confirmed.c_str(), request, done);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->code, 303) << confirmed;
    const std::optional<PanelNotice> notice = s.station.take_panel_notice("");
    EXPECT_EQ(notice ? notice->text : "(none)", c.notice) << confirmed;
    if (c.query.find("desc=") != std::string::npos) {
      ASSERT_EQ(s.station.snapshot()->fm_presets.size(), 2u);
      EXPECT_EQ(s.station.snapshot()->fm_presets[1].description, "a'b & <c>");
    }
  }
}

}  // namespace

namespace {

// A request under the control path as a browser sends it: a GET with the browser's cookie
// header line when it has one.
struct Browser {
  Station& station;
  std::string cookie;  // the header line's value; empty: none sent

  struct Reply {
    int code = 0;
    HTTP_Response response;
    std::string set_cookie;  // the Set-Cookie line's value, if any
  };

  Reply get(const std::string& target, std::vector<std::string> extra_lines = {}) {
    httpserver::HTTP_Request request;
    request.lines = {"GET " + target + " HTTP/1.1", "Host: 127.0.0.1:8080"};
    if (!cookie.empty()) request.lines.push_back("Cookie: " + cookie);
    for (std::string& line : extra_lines) request.lines.push_back(std::move(line));
    Reply reply;
    const HTTP_Status* status = panel_callback(&station, target.c_str(), request, reply.response);
    reply.code = status ? status->code : 0;
    for (const std::string& line : reply.response.headers)
      if (line.starts_with("Set-Cookie: ")) reply.set_cookie = line.substr(12);
    return reply;
  }
  // The main page, keeping the cookie it gives as a browser does.
  std::string main_page() {
    Reply reply = get("/velvaronix");
    if (!reply.set_cookie.empty()) cookie = reply.set_cookie.substr(0, reply.set_cookie.find(';'));
    return reply.response.body;
  }
};

bool shows_done(const std::string& page) { return page.find("id=done") != std::string::npos; }

// What a browser's change did is shown to that browser once, and never to another browser;
// the cookie that tells them apart comes with the first page; a script's change is shown to
// the next request without a cookie, as scripts make them.
TEST(PanelCallback, TheResultLineGoesToTheBrowserThatMadeTheChange) {
  PanelStation s;
  ASSERT_TRUE(s.open_tuner());
  Browser a{s.station, ""}, b{s.station, ""};
  a.main_page();
  b.main_page();
  ASSERT_TRUE(a.cookie.starts_with("velvaronix_browser=")) << a.cookie;
  ASSERT_TRUE(b.cookie.starts_with("velvaronix_browser=")) << b.cookie;
  EXPECT_NE(a.cookie, b.cookie);
  const Browser::Reply first = Browser{s.station, ""}.get("/velvaronix");
  EXPECT_TRUE(first.set_cookie.ends_with("; Path=/velvaronix; HttpOnly; SameSite=Strict")) << first.set_cookie;
  EXPECT_EQ(first.set_cookie.size(), std::string("velvaronix_browser=; Path=/velvaronix; HttpOnly; SameSite=Strict").size() + 32);

  const Browser::Reply tuned = a.get("/velvaronix?mode=tune&band=fm&f=88.3&token=feedc0de");
  EXPECT_EQ(tuned.code, 303);
  EXPECT_EQ(tuned.set_cookie, "");
  EXPECT_FALSE(shows_done(b.main_page()));
  EXPECT_FALSE(shows_done(Browser{s.station, ""}.main_page()));
  EXPECT_NE(a.main_page().find("<p id=done>Tuned to 88.30MHz FM.</p>"), std::string::npos);
  EXPECT_FALSE(shows_done(a.main_page()));
  // A page that already has its cookie gets no other.
  EXPECT_EQ(a.get("/velvaronix").set_cookie, "");

  // Other cookies around it, in another letter case of the header: still the browser's.
  Browser cookies_apart{s.station, ""};
  ASSERT_EQ(cookies_apart
                .get("/velvaronix?mode=tune&band=fm&f=90.1&token=feedc0de",
                     {"cookie: theme=dark", "cOOKIE: theme=dark; " + a.cookie + " ;x=1"})
                .code,
            303);
  EXPECT_NE(a.main_page().find("<p id=done>Tuned to 90.10MHz FM.</p>"), std::string::npos);

  // A script: the control header and no cookie; its next request sees the line.
  Browser script{s.station, ""};
  ASSERT_EQ(script.get("/velvaronix?mode=tune&band=am&f=594", {"X-Velvaronix-Control: 1"}).code, 303);
  EXPECT_FALSE(shows_done(a.main_page()));
  EXPECT_FALSE(shows_done(b.main_page()));
  EXPECT_NE(script.get("/velvaronix").response.body.find("<p id=done>Tuned to 594kHz AM.</p>"), std::string::npos);
  EXPECT_FALSE(shows_done(script.get("/velvaronix").response.body));

  // A cookie that is no key of the station's making counts as none.
  for (const char* cookie : {"velvaronix_browser=", "velvaronix_browser=abc", "Velvaronix_browser=0123456789abcdef0123456789abcdef",
                             "velvaronix_browser=0123456789ABCDEF0123456789ABCDEF"}) {
    Browser odd{s.station, cookie};
    EXPECT_NE(odd.get("/velvaronix").set_cookie, "") << cookie;
  }
}

// A preset's Delete button asks first, on a page of its own that names the preset; its one
// button deletes it, and the line that says so has a button that inserts it back, as it was
// and where it was.
TEST(PanelCallback, DeleteAsksOnceAndTheDeletedPresetCanBeInsertedBack) {
  PanelStation s;
  s.load_presets({{594, "HR Info"}}, {{80.7, "B3 'Rock' & Pop"}, {90.1, "ninety"}});
  s.station.save_presets();
  const std::string saved = s.home.read("presets");
  Browser browser{s.station, ""};
  const std::string main = browser.main_page();

  // The row's button asks; nothing is deleted yet.
  const std::string asking = form_query(main, "<td class=delete><form method=get action='/velvaronix'><input type=hidden "
                                              "name=mode value=deletepreset><input type=hidden name=tune value='FM80.70'>");
  EXPECT_EQ(asking, "mode=deletepreset&tune=FM80.70");
  Browser::Reply question = browser.get("/velvaronix?" + asking);
  ASSERT_EQ(question.code, 200);
  const std::string& page = question.response.body;
  EXPECT_NE(page.find("<h2 id=deletepreset>Delete from presets</h2>\n"
                      "<p id=question>Delete preset 80.70MHz FM &quot;B3 &apos;Rock&apos; &amp; Pop&quot;?</p>\n"
                      "<form method=get action='/velvaronix'>\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<form", page.find("<form") + 1), std::string::npos) << "one form, one button";
  EXPECT_EQ(s.station.snapshot()->fm_presets.size(), 2u);
  EXPECT_EQ(s.home.read("presets"), saved);

  // Its button deletes.
  const std::string deleting = form_query(page, "<form method=get action='/velvaronix'>");
  EXPECT_EQ(deleting, "mode=deletepreset&tune=FM80.70&token=feedc0de&submit=Delete");
  ASSERT_EQ(browser.get("/velvaronix?" + deleting).code, 303);
  ASSERT_EQ(s.station.snapshot()->fm_presets.size(), 1u);
  EXPECT_EQ(s.station.snapshot()->fm_presets[0].description, "ninety");

  // The line says so and offers the preset back; pressed, the lists and the file are as before.
  const std::string after = browser.main_page();
  EXPECT_NE(after.find("<p id=done>Preset 80.70MHz FM deleted.</p>\n<form id=insertback "), std::string::npos) << after;
  const std::string back = form_query(after, "<form id=insertback ");
  EXPECT_EQ(back, "mode=insertpreset&tune=FM80.70&desc=B3%20%27Rock%27%20%26%20Pop&token=feedc0de&submit=Insert%20it%20back");
  ASSERT_EQ(browser.get("/velvaronix?" + back).code, 303);
  ASSERT_EQ(s.station.snapshot()->fm_presets.size(), 2u);
  EXPECT_EQ(s.station.snapshot()->fm_presets[0].frequency, 80.7);
  EXPECT_EQ(s.station.snapshot()->fm_presets[0].description, "B3 'Rock' & Pop");
  EXPECT_EQ(s.home.read("presets"), saved);
  const std::string restored = browser.main_page();
  EXPECT_NE(restored.find("<p id=done>Preset 80.70MHz FM stored.</p>\n"), std::string::npos) << restored;
  EXPECT_EQ(restored.find("insertback"), std::string::npos);

  // Asked about a preset that is gone since, or about nothing: the list, and why.
  for (const auto& [query, said] : {std::pair<std::string, std::string>{"tune=FM88.00", "88.00MHz FM is no preset: nothing to delete."},
                                    {"tune=x", "No preset was chosen: nothing to delete."}}) {
    const std::string gone = browser.get("/velvaronix?mode=deletepreset&" + query).response.body;
    EXPECT_NE(gone.find("<h2 id=deletepreset>Delete from presets</h2>\n<p id=refused>" + said + "</p>\n<table>"),
              std::string::npos)
        << gone;
  }
  EXPECT_EQ(s.home.read("presets"), saved);
}

}  // namespace
