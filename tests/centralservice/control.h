// Line commands that steer a running test central service; the
// kelto-test-central binary reads them from its standard input, so a test
// that runs it as a child process can script it. Each command answers with
// zero or more data lines (JSON objects) and then "ok" or "error: <text>".
//
//   health <endpoint> SERVING|NOT_SERVING|UNKNOWN|SERVICE_UNKNOWN
//   stop <endpoint>
//   start <endpoint>
//   fault <full method> [endpoint=<name>] [code=<code name or number>]
//         [delay=<duration>] [hang] [close-after=<n>] [times=<n>]
//         [message=<text up to the end of the line>]
//   clear-faults
//   session-lifetime <duration>          e.g. 1h, 30s, 1m30s, 500ms, 0s, -1s
//   provider-challenge none|local|aws
//   accept-token <token>
//   revoke <token>
//   revoke-all
//   sessions                             one line per session
//   logins                               one line per login exchange
//   calls [<full method>]                one line per call
//   clear-calls
//   new-signing-keys                     X.509 mints are signed under a new
//                                        root, which replaces the old one in
//                                        the service's own bundle
//   rotate-signing-keys <key set id>     X.509 mints are signed under a new
//                                        root and key set; the bundle keeps
//                                        the old roots beside the new one and
//                                        taints the old key set
//   mint-rate <per second>               paces the X.509 and WIT mints (0: off)
//   publish-resources <file>             the resources the Source serves, a
//                                        JSON container: {"resources": [{"kind",
//                                        "version", "chunkKeys"}], "chunkData":
//                                        {key: base64}}; streams waiting wake
//   inject-resource-answer <file>        the next session of any stream is
//                                        answered with these responses instead:
//                                        a JSON array of SourceResponse in the
//                                        protobuf JSON form
//
// Endpoints are named by their position in the listen list: 0, 1, ...
#ifndef KELTO_TESTS_CENTRALSERVICE_CONTROL_H_
#define KELTO_TESTS_CENTRALSERVICE_CONTROL_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/xerrors/errors.h"
#include "tests/centralservice/central.h"

namespace kelto::centralservice {

// Runs one command; its data lines are appended to *lines. The error's
// message is the text of the "error: <text>" answer.
xerrors::Error RunCommand(CentralService& central, const std::string& line, std::vector<std::string>* lines);

// Durations in the form "1h", "2m", "30s", "250ms", "1m30s", optionally with
// a leading "-".
bool ParseDuration(const std::string& text, std::chrono::milliseconds* out);

}  // namespace kelto::centralservice

#endif  // KELTO_TESTS_CENTRALSERVICE_CONTROL_H_
