// The scheduling request and its answer, through the proxy route to a
// loopback server that stands for the scheduling host.
#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "MoviraConfig.h"
#include "NetworkTestKit.h"
#include "network/ZoGslb.h"
#include "support/SilentTcpListener.h"
#include "util/SystemInfo.h"

namespace movira {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;

// The .invalid top-level domain is reserved and never resolves, so nothing can be played from this
// address by accident. The scheduling request carries it twice, as pullUrl and as domainUrl.
const std::string kPlayUrl = "rtmp://play.live.movira.invalid/live/s";

using Candidate = std::tuple<std::string, std::string, bool, int>; // url, cdnType, resolved, priority

// Copies the tested candidates out under the mutex that guards results. The score of each entry is
// left out, so the tables compare only what was read from the answer.
std::vector<Candidate> Scored(const ZoGslb &gslb)
{
    std::lock_guard<std::mutex> lock(gslb.mutex);
    std::vector<Candidate> out;
    for (const auto &[score, c] : gslb.results) out.emplace_back(c.url, c.cdnType, c.resolved, c.priority);
    std::sort(out.begin(), out.end());
    return out;
}

// Fields other than these two keep the defaults of the type, so a comparison with gslb.rules also
// fails when the reading of an answer changes one of them.
ST_ZO_GSLB_RULES Rules(int bufferTime, int launchDelay = 0)
{
    ST_ZO_GSLB_RULES rules;
    rules.buffer_time = bufferTime;
    rules.launch_delay = launchDelay;
    return rules;
}

// Every scripted host connects at once.
void ScriptHosts(test::ScriptedConnector &hosts)
{
    for (const char *host : {"a", "b", "c", "d", "e", "f", "g", "h"}) hosts.Script(host, {});
}

// One answer and all that GetConfInf must make of it. The test sorts what it observes before
// comparing, so raced and scored must be written in sorted order.
struct AnswerCase {
    const char *name;
    std::string answer;
    // Stays empty when reading fails, even if the answer carries an id: "r9" is well formed, but
    // its rules are of the wrong type.
    std::string requestId;
    std::vector<std::string> raced;  // hosts handed to the connection tests
    std::vector<Candidate> scored;   // what the tests left in results
    ST_ZO_GSLB_RULES rules;
    // Part of the expected line, not the whole of it. With nullptr the test demands the opposite:
    // no failure line and exactly one line with the content.
    const char *failure = nullptr;   // text of the "Json parse failed" line, if one
    int refused = 0;                 // candidates refused for their scheme
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AnswerCase. Without it a failing row would be shown as a dump of its bytes.
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

// Nested(2) gives {"requestId":"deep","x":[[]]}. The brackets balance at every depth, so the text
// is well-formed JSON and only its depth can make the reader refuse it.
std::string Nested(int depth)
{
    return R"({"requestId":"deep","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

const AnswerCase kAnswers[] = {
    {"Valid",
     R"({"requestId":"r1","time":1700000000000,"pullUrls":[{"url":"rtmp://a/live/s","cdnType":"CNC","resolved":true,"priority":20},)"
     R"({"url":"http://b/x.flv","cdnType":"dnion"}],"sdkParasRet":{"code":0,"ret":{"inBlackList":"0",)"
     R"("rules":"{\"buffer_time\":7,\"launch_delay\":3}"}}})",
     "r1", {"a", "b"}, {{"http://b/x.flv", "dnlive", false, 10}, {"rtmp://a/live/s", "ws", true, 20}}, Rules(7, 3)},
    {"PullUrlsMissing", R"({"requestId":"r2","sdkParasRet":{"ret":{"rules":"{\"buffer_time\":5}"}}})", "r2", {}, {},
     Rules(5)},
    {"PullUrlsEmpty", R"({"requestId":"r3","pullUrls":[]})", "r3", {}, {}, Rules(0)},
    {"PullUrlsAnObject", R"({"requestId":"r4","pullUrls":{"url":"rtmp://a/l"}})", "r4", {}, {}, Rules(0)},
    {"PullUrlsWithANumber", R"({"requestId":"r5","pullUrls":[{"url":"rtmp://a/l"},5]})", "", {}, {}, Rules(0), "objectValue"},
    {"Priorities",
     R"({"requestId":"r6","pullUrls":[{"url":"rtmp://a/l","priority":null},{"url":"rtmp://b/l"},{"url":"rtmp://c/l","priority":-3},null]})",
     "r6", {"", "a", "b", "c"}, {{"rtmp://a/l", "unknown", false, 0}, {"rtmp://b/l", "unknown", false, 10}, {"rtmp://c/l", "unknown", false, -3}},
     Rules(0)},
    {"CdnTypes",
     R"({"pullUrls":[{"url":"rtmp://a/l","cdnType":"CNC_resolved"},{"url":"rtmp://b/l","cdnType":"dnion_resolved"},)"
     R"({"url":"rtmp://c/l","cdnType":"halvio"},{"url":"rtmp://d/l","cdnType":"yfcloud"},{"url":"rtmp://e/l","cdnType":"cnc"},)"
     R"({"url":"rtmp://f/l","cdnType":"CNC "},{"url":"rtmp://g/l","cdnType":5},{"url":"rtmp://h/l"}]})",
     "", {"a", "b", "c", "d", "e", "f", "g", "h"},
     {{"rtmp://a/l", "ws", false, 10}, {"rtmp://b/l", "dnlive", false, 10}, {"rtmp://c/l", "halvio", false, 10},
      {"rtmp://d/l", "yfcloud", false, 10}, {"rtmp://e/l", "unknown", false, 10}, {"rtmp://f/l", "unknown", false, 10},
      {"rtmp://g/l", "unknown", false, 10}, {"rtmp://h/l", "unknown", false, 10}},
     Rules(0)},
    {"TimeAsText", R"({"requestId":"r8","time":"1700000000000","pullUrls":[{"url":"rtmp://a/l"}]})", "", {}, {}, Rules(0), "Int64"},
    {"RulesAsObject", R"({"requestId":"r9","pullUrls":[{"url":"rtmp://a/l"}],"sdkParasRet":{"ret":{"rules":{"buffer_time":7}}}})",
     "", {"a"}, {}, Rules(0), "string"},
    {"RulesNotJson", R"({"requestId":"r10","sdkParasRet":{"ret":{"rules":"not json"}}})", "r10", {}, {}, Rules(0)},
    {"RootIsAnArray", R"([{"requestId":"x"}])", "", {}, {}, Rules(0), "Json parse failed: . Content: \n["},
    {"Truncated", R"({"requestId":"r11","pullUrls":[{"url":"rtmp://a/l"})", "", {}, {}, Rules(0), "Content: \n{\"requestId\""},
    {"OverTheCap", R"({"requestId":"r12","pullUrls":[{"url":"rtmp://a/l"}]})" + std::string(25000, ' '), "", {}, {}, Rules(0),
     "answer larger than 20000 bytes"},
    {"NestedFiveThousandDeep", Nested(5000), "", {}, {}, Rules(0), "stackLimit"},
    {"NonNetworkSchemes",
     R"({"requestId":"r14","pullUrls":[{"url":"file:///etc/hostname"},{"url":"concat:/a|/b"},{"url":"data:text/plain,x"},)"
     R"({"url":"pipe:0"},{"url":"/bare/path"},{"url":"RTMP://a/l"},{"url":"rtmps://b/l","priority":1}]})",
     "r14", {"b"}, {{"rtmps://b/l", "unknown", false, 1}}, Rules(0), nullptr, 6},
};

class GslbAnswers : public testing::TestWithParam<AnswerCase> {};

// Runs one row from reply to result. The locals go in reverse order of declaration, so gslb is
// destroyed before the scripted hosts its connector came from, and the log capture outlives them
// all.
TEST_P(GslbAnswers, GiveRequestIdCandidatesAndRules)
{
    const AnswerCase &c = GetParam();
    test::LogCapture log(std::string("gslb-answer-") + c.name);
    test::ProxiedServer proxy(HttpReply::Text(200, c.answer, "application/json"));
    test::ScriptedConnector hosts;
    ScriptHosts(hosts);
    ZoGslb gslb(kPlayUrl);
    // Has to be set before GetConfInf, which runs the connection tests itself. From here on the
    // hosts "a" to "h" are scripted names and need no name resolution.
    gslb.connector = hosts.Connector();

    gslb.GetConfInf();

    EXPECT_EQ(gslb.requestId, c.requestId);
    std::vector<std::string> raced = hosts.Resolved();
    // The order in which hosts are resolved is not part of the contract, only the set of them. The
    // empty host of the Priorities row sorts first.
    std::sort(raced.begin(), raced.end());
    EXPECT_EQ(raced, c.raced);
    EXPECT_EQ(Scored(gslb), c.scored);
    EXPECT_TRUE(gslb.rules == c.rules);
    const auto failures = log.Find("ZoGslb::GetConfInf", "ZOGSLB", "Json parse failed: ");
    if (c.failure) {
        // Stops the test here if the line is missing, since the next checks read failures[0].
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].level, "ERR");
        // The line carries the answer, which can be thousands of bytes long, so the message shows
        // only its first 300.
        EXPECT_NE(failures[0].text.find(c.failure), std::string::npos) << failures[0].text.substr(0, 300);
    } else {
        // GoogleTest evaluates the streamed message only when the check fails, and then the list
        // has an element, so failures[0] is not read from an empty list.
        EXPECT_TRUE(failures.empty()) << failures[0].text.substr(0, 300);
        EXPECT_EQ(log.Count("ZoGslb::GetConfInf", "ZOGSLB", "Content: \n{"), 1);
    }
    // Checked for each row, so the default of 0 also proves that ordinary network URLs are not
    // refused.
    EXPECT_EQ(log.Count("ZoGslb::GetConfInf", "ZOGSLB", "Candidate refused, not a network URL"), c.refused);
}

// The name field becomes part of the test name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Table, GslbAnswers, testing::ValuesIn(kAnswers),
                         [](const auto &info) { return std::string(info.param.name); });

// The answer is logged whole, read or refused: its candidates' passwords never.
TEST(GslbAnswerLog, CarriesNoPasswordOfACandidate)
{
    // Has no outer braces, so each case can close the object or leave it open. One URL is of an
    // accepted scheme and the other is refused as a file, so both ways a candidate can take are
    // covered.
    const std::string candidates = R"("pullUrls":[{"url":"rtmp://viewer:s3cret@a/l"},{"url":"file://u:s3cret@h/x"}])";
    // JSON may write a slash as "\/" and any character as "\u" and its code.
    const std::string escaped = R"("pullUrls":[{"url":"rtmp:\/\/viewer:s3cret@a\/l"},{"url":"file:\/\/u\u003as3cret\u0040h\/x"}])";
    // The line member tells which log line must carry the answer: the plain content line when it
    // was read, the failure line when it was cut short or over the cap.
    const struct {
        const char *name;
        std::string answer;
        const char *line;
    } cases[] = {
        {"read", R"({"requestId":"p1",)" + candidates + "}", "Content: \n{"},
        {"truncated", R"({"requestId":"p2",)" + candidates, "Json parse failed: "},
        {"read, escaped", R"({"requestId":"p3",)" + escaped + "}", "Content: \n{"},
        {"truncated, escaped", R"({"requestId":"p4",)" + escaped, "Json parse failed: "},
        {"over the cap, escaped", R"({"requestId":"p5",)" + escaped + "}" + std::string(25000, ' '), "Json parse failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(std::string("gslb-password-") + c.name);
        test::ProxiedServer proxy(HttpReply::Text(200, c.answer, "application/json"));
        test::ScriptedConnector hosts;
        ZoGslb gslb(kPlayUrl);
        gslb.connector = hosts.Connector();
        // Only the log matters here and no host is scripted, so the wait is kept short.
        gslb.firstResultWaitMs = 100;
        gslb.GetConfInf();
        const auto lines = log.Find("ZoGslb::GetConfInf", "ZOGSLB", c.line);
        ASSERT_EQ(lines.size(), 1u);
        // The masked URL is expected with plain slashes in the escaped cases too, where the answer
        // itself writes "rtmp:\/\/viewer". A mask that looked only for the literal "://" in the
        // raw answer would miss those.
        EXPECT_NE(lines[0].text.find("rtmp://viewer:***@a/l"), std::string::npos) << lines[0].text;
        EXPECT_EQ(log.Count("", "", "s3cret"), 0);
    }
}

// A line break or a binary byte in an answer never makes a line of its own in
// the log nor reaches the file raw: read, refused or unparsable.
TEST(GslbAnswerLog, OutsideTextCannotForgeALine)
{
    // Starts with a backslash and an n as two characters. Inside a JSON string that is an escape,
    // so the reader turns it into a real line break, and what follows has the shape of a log line.
    const std::string forged = "\\n01-03 14:00:00(1) MOVIRA ERR: [Movira::Forged:1]forged";
    // The byte 0xff cannot occur in valid UTF-8, which makes it a clear sign of raw bytes reaching
    // the log. In the C++ literals the hex escape ends at the backslash that follows it.
    const struct {
        const char *name;
        std::string answer;
    } cases[] = {
        {"candidate", R"({"pullUrls":[{"url":"rtmp://a/l)" + forged + R"("}]})"},
        {"refused candidate", R"({"pullUrls":[{"url":"file:///x)" + forged + "\xff\"}]}"},
        // A raw line break inside a string makes the answer unparsable.
        {"raw answer", "{\"pullUrls\":[{\"url\":\"rtmp://a/l\n01-03 14:00:00(1) MOVIRA ERR: [Movira::Forged:1]x\xff\"}]}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(std::string("gslb-forged-") + c.name);
        test::ProxiedServer proxy(HttpReply::Text(200, c.answer, "application/json"));
        test::ScriptedConnector hosts;
        ScriptHosts(hosts);
        ZoGslb gslb(kPlayUrl);
        gslb.connector = hosts.Connector();
        gslb.firstResultWaitMs = 100;
        gslb.GetConfInf();
        // Had the line break got through, the rest would have been read back as a line logged by
        // Movira::Forged.
        EXPECT_EQ(log.Count("Movira::Forged", "", ""), 0);
        // The text itself may be logged, but its line break must appear as the two characters
        // backslash and n.
        EXPECT_GE(log.Count("", "ZOGSLB", "\\n01-03 14:00:00(1) MOVIRA ERR: [Movira::Forged:1]"), 1);
        EXPECT_EQ(log.Count("", "", "\xff"), 0);
    }
}

// The empty object is answer enough, as only the request is examined.
TEST(GslbRequest, IsTheCompactObjectPostedToTheSchedulingHost)
{
    test::ProxiedServer proxy(HttpReply::Text(200, "{}", "application/json"));
    ZoGslb gslb(kPlayUrl);
    gslb.GetConfInf();

    const auto requests = proxy.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const test::HttpRequest &r = requests[0];
    // A client that talks to an HTTP proxy puts the absolute URL in the request line, so the
    // scheduling host shows up here although the loopback server receives the request.
    EXPECT_EQ(r.requestLine, std::string("POST http://") + MOVIRA_GSLB_HOST + "/getpullurl HTTP/1.1");
    EXPECT_EQ(r.Header("Host"), MOVIRA_GSLB_HOST);
    EXPECT_NE(std::find(r.headerLines.begin(), r.headerLines.end(), "Content-Type:application/json;charset=utf-8"),
              r.headerLines.end());
    const std::string version = GetSdkVersion();
    // Compared byte for byte: the keys are in alphabetical order at both levels and there is no
    // white space. A new field must be added at its sorted place.
    EXPECT_EQ(r.body, R"({"pullUrl":")" + kPlayUrl + R"(","sdkParas":{"device_id":")" + GetMacAddress() +
                          R"(","domainUrl":")" + kPlayUrl +
                          R"(","network":1,"platform":3,"sdk_type":1,"sdk_version":")" + version +
                          R"(","sys_version":-1},"version":")" + version + R"("})");
}

// The reply is held back for 3000 ms, longer than the client waits. Code 28 is libcurl's
// CURLE_OPERATION_TIMEDOUT.
TEST(GslbRequest, AnswerAfterTheTimeOutIsNotWaitedFor)
{
    test::LogCapture log("gslb-late");
    HttpReply late = HttpReply::Text(200, R"({"requestId":"late","pullUrls":[{"url":"rtmp://a/l"}]})");
    late.delay = 3000ms;
    test::ProxiedServer proxy(late);
    test::ScriptedConnector hosts;
    ScriptHosts(hosts);
    ZoGslb gslb(kPlayUrl);
    gslb.connector = hosts.Connector();

    const auto start = std::chrono::steady_clock::now();
    gslb.GetConfInf();
    // Proves that the client did wait before giving up, rather than failing at once for another
    // reason.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);

    EXPECT_EQ(log.Count("ZoGslb::GetConfInf", "ZOGSLB", "ZoHttp::DoEasy stCode:28"), 1);
    // The body goes to the parser whatever the transfer returned. Nothing had arrived, and empty
    // text is not JSON, hence one failure line.
    EXPECT_EQ(log.Count("ZoGslb::GetConfInf", "ZOGSLB", "Json parse failed: "), 1);
    EXPECT_EQ(gslb.requestId, "");
    EXPECT_TRUE(hosts.Resolved().empty());
    EXPECT_FALSE(gslb.BestCandidate());
}

// The body arrives whole but the connection stays open, so the transfer still ends with code 28.
// GetConfInf must therefore judge the answer by its text and not drop it because of the code.
TEST(GslbRequest, CompleteAnswerBeforeAStallIsUsed)
{
    test::LogCapture log("gslb-stall");
    HttpReply held = HttpReply::Text(200, R"({"requestId":"held","pullUrls":[{"url":"rtmp://a/l","cdnType":"CNC"}]})");
    held.framing = HttpReply::Framing::HoldOpen;
    test::ProxiedServer proxy(held);
    test::ScriptedConnector hosts;
    ScriptHosts(hosts);
    ZoGslb gslb(kPlayUrl);
    gslb.connector = hosts.Connector();

    gslb.GetConfInf();

    EXPECT_EQ(log.Count("ZoGslb::GetConfInf", "ZOGSLB", "ZoHttp::DoEasy stCode:28"), 1);
    EXPECT_EQ(gslb.requestId, "held");
    const auto best = gslb.BestCandidate();
    ASSERT_TRUE(best);
    EXPECT_EQ(best->url, "rtmp://a/l");
    EXPECT_EQ(best->cdnType, "ws");
}

TEST(GslbRequest, NoServerLeavesNothingToChoose)
{
    test::LogCapture log("gslb-refused");
    // libcurl takes the proxy from the lower-case http_proxy variable. Pointing it at a port that
    // refuses connections gives code 7, CURLE_COULDNT_CONNECT, without touching a real host.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(test::RefusedPort())).c_str(), 1);
    // A host listed in no_proxy would bypass the proxy and be contacted directly.
    unsetenv("no_proxy");
    ZoGslb gslb(kPlayUrl);
    gslb.GetConfInf();
    EXPECT_EQ(log.Count("ZoGslb::GetConfInf", "ZOGSLB", "ZoHttp::DoEasy stCode:7"), 1);
    const auto failures = log.Find("ZoGslb::GetConfInf", "ZOGSLB", "Json parse failed: ");
    ASSERT_EQ(failures.size(), 1u);
    // The text before "Content:" comes from the parser, so the comparison starts there. It is
    // exact to the end of the line and so shows that no body was received.
    EXPECT_EQ(failures[0].text.substr(failures[0].text.find("Content:")), "Content: \n");
    EXPECT_FALSE(gslb.BestCandidate());
}

} // namespace
} // namespace movira
