// Who reaches the printer application and what it can be made to do: the
// devices a printer may print to, from every door; clients on another host,
// with the printers shared and not; and no process of a job as root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "support/filter_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDriver = "tamrisk_standard-203dpi";

// Create-Printer that expects `status`.
std::string createPrinterExpecting(const std::string& name, const std::string& uri, const std::string& status) {
  std::string test = createPrinterTest(name, kDriver, uri);
  test.replace(test.find("STATUS successful-ok"), 20,
               "STATUS " + status + "\n  EXPECT status-message WITH-VALUE \"/smi55357-device-uri/\"");
  return test;
}

// Set-Printer-Attributes of one attribute, `value` as ipptool writes it.
std::string setPrinterAttributeTest(const std::string& tag, const std::string& name, const std::string& value,
                                    const std::string& status) {
  return "{\n  NAME \"Set-Printer-Attributes\"\n  OPERATION Set-Printer-Attributes\n"
         "  GROUP operation-attributes-tag\n"
         "  ATTR charset attributes-charset utf-8\n"
         "  ATTR naturalLanguage attributes-natural-language en\n"
         "  ATTR uri printer-uri $uri\n"
         "  GROUP printer-attributes-tag\n"
         "  ATTR " + tag + " " + name + " " + value + "\n  STATUS " + status + "\n}\n";
}

std::string sessionOf(const PrinterApp::Page& page) {
  const std::string marker = "name=\"session\" value=\"";
  const size_t at = page.body.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return page.body.substr(start, page.body.find('"', start) - start);
}

std::string formEncoded(const std::string& text) {
  std::ostringstream out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out << c;
    } else {
      out << '%' << "0123456789ABCDEF"[c >> 4] << "0123456789ABCDEF"[c & 15];
    }
  }
  return out.str();
}

// A device URI that is no printer's is refused wherever a printer is made or
// changed, says why, and leaves nothing written: a file: printer would let
// whoever adds it append to, or create, any file the app may write, and a
// socket:// host that starts with "/" reaches a local socket, the control
// socket among them, which trusts every request.
TEST(AppAccess, DevicesThatAreNoPrinterAreRefusedAtEveryDoor) {
  PretendPrinter printer;
  const TempDir noPpds;  // no job is printed
  PrinterApp app(noPpds.path());
  // A folder the app could write to, where a file device would put its bytes.
  const std::string trap = app.home() + "/trap";
  fs::create_directory(trap);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(trap.c_str(), 65534, 65534), 0);
  }
  const std::string notAPrinter = "only network printers (socket://HOST[:PORT]) and USB printers (usb://...)";
  const std::string networkForm = "a network printer is socket://HOST[:PORT], a host name or address and a port";
  const std::string usbForm = "a USB printer is usb://MAKE/MODEL[?serial=NUMBER]";
  const std::string ownPort = std::to_string(app.port());
  struct Refused {
    std::string uri, why;
    bool commandLineKnows = true;  // the command line does not know the server's port
  };
  const std::vector<Refused> refused = {
      {"file://" + trap + "/labels", notAPrinter},
      {"file://" + trap + "?ext=sh", notAPrinter},
      {"file:///dev/null", notAPrinter},
      {"ipp://127.0.0.1:1/ipp/print", notAPrinter},
      {"dnssd://Label._pdl-datastream._tcp.local/", notAPrinter},
      {"cups-pdf:/", notAPrinter},
      {"socket://", networkForm},
      {"socket:///labels", networkForm},
      {"socket://%2Frun%2Ftmk-printer-app%2Ftmk-printer-app.sock:1", networkForm},
      {"socket://" + app.home() + "/tmk-printer-app.sock", networkForm},
      {"socket://user:secret@192.0.2.10:9100", networkForm},
      {"socket://192.0.2.10:9100/labels", networkForm},
      {"socket://192.0.2.10:9100/?contimeout=1", networkForm},
      {"socket://[fe80::1%25lo]:9100", networkForm},
      {"socket://192.0.2:9100", networkForm},
      {"socket://127.0.0.1:" + ownPort, "port " + ownPort + " is this server's own", false},
      {"usb:///../../etc/passwd", usbForm},
      {"usb://Tamrisk/../../etc/passwd", usbForm},
      {"usb://Tamrisk/Model%0A34", usbForm},
  };

  const std::string session = sessionOf(app.web("/addprinter"));
  ASSERT_FALSE(session.empty()) << app.log();
  // The good one, to be changed, and the forms a printer's address takes.
  ASSERT_EQ(ipptool(app.systemUri(), createPrinterTest("kept", kDriver, printer.uri())).status, 0) << app.log();
  int taken = 0;
  for (const std::string uri : {"socket://printer.example:9100", "socket://[2001:db8::10]:9100/", "socket://192.0.2.10",
                                "usb://Tamrisk/Model%2034?serial=A1B2"}) {
    EXPECT_EQ(ipptool(app.systemUri(), createPrinterTest("taken" + std::to_string(++taken), kDriver, uri)).status, 0)
        << uri << app.log();
  }

  for (size_t i = 0; i < refused.size(); ++i) {
    const std::string& uri = refused[i].uri;
    SCOPED_TRACE(uri);
    const std::string name = "refused" + std::to_string(i);
    const PrinterApp::Page web = app.web("/addprinter", "session=" + session + "&printer_name=" + name +
                                                            "&device_uri=" + formEncoded(uri) +
                                                            "&hostname=&driver_name=" + kDriver);
    EXPECT_EQ(web.status, 200);
    EXPECT_NE(web.body.find("This device cannot be used: " + refused[i].why), std::string::npos) << web.body;

    const IppResult ipp = ipptool(
        app.systemUri(), createPrinterExpecting(name, uri, "client-error-attributes-or-values-not-supported"));
    EXPECT_EQ(ipp.status, 0) << ipp.output;

    for (const char* subcommand : {"add", "modify"}) {
      const bool add = subcommand == std::string("add");
      const IppResult cli = app.command({subcommand, "-d", add ? name : "kept", "-v", uri, "-m", kDriver});
      // Where the command line lets it through, PAPPL's modify changes no
      // device and the server refuses the printer.
      if (refused[i].commandLineKnows || add) {
        EXPECT_NE(cli.status, 0) << cli.output;
      }
      if (refused[i].commandLineKnows) {
        EXPECT_NE(cli.output.find("Refusing the device URI '" + uri + "': " + refused[i].why), std::string::npos)
            << cli.output;
      }
    }
    EXPECT_EQ(ipptool(app.printerUri("kept"), setPrinterAttributeTest("uri", "smi55357-device-uri", uri,
                                                                       "client-error-attributes-or-values-not-supported"))
                  .status,
              0);
  }
  // A state file edited by hand brings no such printer back.
  app.stop();
  const std::string state = app.home() + "/app.state";
  std::string saved = readFile(state);
  ASSERT_NE(saved.find(printer.uri()), std::string::npos) << saved;
  saved.replace(saved.find(printer.uri()), printer.uri().size(), "file://" + trap + "/state");
  std::ofstream(state) << saved;
  app.start();
  const IppResult printers = app.command({"printers"});
  EXPECT_EQ(printers.output.find("kept"), std::string::npos) << printers.output;
  EXPECT_EQ(printers.output.find("refused"), std::string::npos) << printers.output;
  EXPECT_NE(app.log().find("No printer for the device URI 'file://" + trap + "/state'"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(trap));
  EXPECT_TRUE(app.running()) << app.log();
}

// Another host: a network namespace of the test's own, joined to this one
// by a veth pair with addresses of its own.
class RemoteHost {
 public:
  RemoteHost() {
    // A /30 of 198.18.0.0/15 (kept for tests like this one) of its own per
    // process, so that runs side by side do not share a route.
    const std::string id = std::to_string(getpid() % 10000);
    const unsigned block = static_cast<unsigned>(getpid()) % 32768 * 4;
    const std::string subnet =
        "198." + std::to_string(18 + block / 65536) + "." + std::to_string(block / 256 % 256) + ".";
    const unsigned host = block % 256;
    name_ = "tmk-test-" + id;
    link_ = "tmkh" + id;
    appAddress_ = subnet + std::to_string(host + 1);
    const std::string clientAddress = subnet + std::to_string(host + 2);
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", name_},
        {"link", "add", link_, "type", "veth", "peer", "name", "tmkc" + id, "netns", name_},
        {"addr", "add", appAddress_ + "/30", "dev", link_},
        {"link", "set", link_, "up"},
        {"netns", "exec", name_, "ip", "addr", "add", clientAddress + "/30", "dev", "tmkc" + id},
        {"netns", "exec", name_, "ip", "link", "set", "tmkc" + id, "up"},
    };
    // What a run of the same number that was killed left behind.
    ip({"netns", "del", name_});
    ip({"link", "del", link_});
    for (const auto& step : steps) {
      const FilterResult result = ip(step);
      if (result.exitStatus != 0) {
        error_ = result.err.empty() ? "ip failed" : result.err;
        return;
      }
    }
  }
  ~RemoteHost() {
    ip({"netns", "del", name_});
    ip({"link", "del", link_});
  }

  const std::string& error() const { return error_; }
  // This host's address as the other one reaches it.
  const std::string& appAddress() const { return appAddress_; }

  IppResult ipptool(const std::string& uri, const std::string& test, const std::vector<std::string>& args = {}) const {
    TempDir dir;
    FilterRun run;
    run.args = {"netns", "exec", name_, TMK_IPPTOOL, "-t"};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.args.insert(run.args.end(), {uri, dir.write("request.test", test)});
    const FilterResult result = runFilter(run, "ip");
    return {result.exitStatus, result.out + result.err};
  }

  // Runs `work` in a thread that is on the other host.
  template <typename Work>
  void onHost(Work work) const {
    std::thread thread([&] {
      const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) work();
      if (fd >= 0) close(fd);
    });
    thread.join();
  }

 private:
  static FilterResult ip(const std::vector<std::string>& args) {
    FilterRun run;
    run.args = args;
    return runFilter(run, "ip");
  }

  std::string name_, link_, appAddress_, error_;
};

std::string systemOperationTest(const std::string& operation) {
  return "{\n  NAME \"" + operation + "\"\n  OPERATION " + operation +
         "\n  GROUP operation-attributes-tag\n"
         "  ATTR charset attributes-charset utf-8\n"
         "  ATTR naturalLanguage attributes-natural-language en\n"
         "  ATTR uri system-uri $uri\n"
         "  ATTR integer printer-id 1\n"
         "  STATUS successful-ok\n}\n";
}

// The operation attributes of a request on a printer, as ipptool writes them.
const std::string kOnPrinter =
    "  GROUP operation-attributes-tag\n"
    "  ATTR charset attributes-charset utf-8\n"
    "  ATTR naturalLanguage attributes-natural-language en\n"
    "  ATTR uri printer-uri $uri\n";

// A request on a printer by its operation's name alone.
std::string printerOperationTest(const std::string& operation) {
  return "{\n  NAME \"" + operation + "\"\n  OPERATION " + operation + "\n" + kOnPrinter + "  STATUS successful-ok\n}\n";
}

// The printer's waiting jobs as someone who owns none of them sees them,
// named `user`: their numbers, not their names nor owners; with `cancel`,
// then the Cancel-Job of the first, which only its owner and the
// administrators may.
std::string othersJobsTest(const std::string& user, bool cancel = false) {
  const std::string operation = kOnPrinter + "  ATTR name requesting-user-name " + user + "\n";
  return "{\n  NAME \"Get-Jobs\"\n  OPERATION Get-Jobs\n" + operation +
         "  ATTR keyword which-jobs not-completed\n"
         "  ATTR keyword requested-attributes job-id,job-name,job-originating-user-name\n"
         "  STATUS successful-ok\n  EXPECT job-id\n  EXPECT !job-name\n  EXPECT !job-originating-user-name\n}\n" +
         (cancel ? "{\n  NAME \"Cancel-Job\"\n  OPERATION Cancel-Job\n" + operation +
                       "  ATTR integer job-id $job-id\n  STATUS successful-ok\n}\n"
                 : "");
}

// Runs ipptool as nobody, a local user outside the admin group.
IppResult ipptoolAsNobody(const PrinterApp& app, const std::string& uri, const std::string& test,
                          const std::vector<std::string>& args = {}) {
  const std::string file = app.home() + "/request.test";  // nobody's to read
  std::ofstream(file, std::ios::trunc) << test;
  FilterRun run;
  run.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", TMK_IPPTOOL, "-t"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.args.insert(run.args.end(), {uri, file});
  const FilterResult result = runFilter(run, "setpriv");
  return {result.exitStatus, result.out + result.err};
}

// A client on another host reaches nothing while the printers are not
// shared; once they are, it prints and sees the printer, and still
// administers nothing, on the web pages or over IPP. Nor does a local user
// who is no administrator.
TEST(AppAccess, OnlyLocalAdministratorsAdministerAndOtherHostsPrintOnlyWhenShared) {
  if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  if (!fs::exists(TMK_PPD_BUILD_DIR "/tmk38.ppd")) GTEST_SKIP() << "no generated PPDs (ppdc missing)";
  const RemoteHost remote;
  if (!remote.error().empty()) GTEST_SKIP() << "no network namespace here: " << remote.error();
  PretendPrinter printer;
  const std::string commands = "SL203,24,G\r\nSW406\r\nSOT\r\nP1\r\n";
  TempDir dir;
  const std::string document = dir.write("commands", commands);

  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "not shared");
    PrinterApp app(TMK_PPD_BUILD_DIR, "",
                   shared ? std::vector<std::string>{"-o", "share-printers=true"} : std::vector<std::string>{});
    ASSERT_EQ(ipptool(app.systemUri(), createPrinterTest("labels", kDriver, printer.uri())).status, 0) << app.log();
    const std::string base = "ipp://" + remote.appAddress() + ":" + std::to_string(app.port()) + "/ipp/";

    const IppResult printed = remote.ipptool(base + "print/labels", printJobTest(""),
                                             {"-f", document, "-d", "filetype=application/vnd.tamrisk-label"});
    const IppResult seen = remote.ipptool(base + "print/labels",
                                          printerAttributesTest("printer-state", "  EXPECT printer-state\n"));
    if (shared) {
      EXPECT_EQ(printed.status, 0) << printed.output << app.log();
      EXPECT_NE(printer.take(commands.size()).find(commands), std::string::npos);
      EXPECT_EQ(seen.status, 0) << seen.output;
    } else {
      EXPECT_NE(printed.status, 0) << printed.output;
      EXPECT_NE(seen.status, 0) << seen.output;
    }

    // A job of root's, held, for the others to try.
    const IppResult held = ipptool(
        app.printerUri("labels"),
        "{\n  OPERATION Print-Job\n" + kOnPrinter + "  ATTR name job-name secret-shipment\n"
        "  ATTR mimeMediaType document-format $filetype\n"
        "  GROUP job-attributes-tag\n  ATTR keyword job-hold-until indefinite\n"
        "  FILE $filename\n  STATUS successful-ok\n}\n",
        {"-f", document, "-d", "filetype=application/vnd.tamrisk-label"});
    ASSERT_EQ(held.status, 0) << held.output;

    struct Administration {
      std::string uri, test;
    };
    const Administration refused[] = {
        {base + "system", createPrinterTest("intruder", kDriver, printer.uri())},
        {base + "print/labels", setPrinterAttributeTest("text", "printer-location", "Intruder", "successful-ok")},
        {base + "system", systemOperationTest("Delete-Printer")},
        {base + "system", systemOperationTest("Shutdown-All-Printers")},
        // PAPPL asks only who may print for these.
        {base + "print/labels", printerOperationTest("Disable-Printer")},
        {base + "print/labels", printerOperationTest("Enable-Printer")},
        {base + "print/labels", printerOperationTest("Identify-Printer")},
        {base + "print/labels", printerOperationTest("Pause-Printer")},
        // A name is no proof of being root.
        {base + "print/labels", othersJobsTest("root", true)},
    };
    for (const Administration& request : refused) {
      const IppResult result = remote.ipptool(request.uri, request.test);
      EXPECT_NE(result.status, 0) << result.output;
      // The same from this machine, by a user outside the admin group.
      std::string local = request.uri;
      local.replace(local.find(remote.appAddress()), remote.appAddress().size(), "127.0.0.1");
      const IppResult byUser = ipptoolAsNobody(app, local, request.test);
      EXPECT_NE(byUser.status, 0) << byUser.output;
      EXPECT_NE(byUser.output.find("client-error-forbidden"), std::string::npos) << byUser.output;
    }
    // The others see root's job, not its name nor whose it is; root sees all.
    const std::string othersSee = othersJobsTest("root");
    EXPECT_EQ(ipptoolAsNobody(app, app.printerUri("labels"), othersSee).status, 0);
    if (shared) {
      const IppResult seenFar = remote.ipptool(base + "print/labels", othersSee);
      EXPECT_EQ(seenFar.status, 0) << seenFar.output;
    }
    const IppResult rootSees = ipptool(
        app.printerUri("labels"),
        "{\n  OPERATION Get-Jobs\n" + kOnPrinter + "  ATTR keyword which-jobs not-completed\n"
        "  ATTR keyword requested-attributes job-name,job-originating-user-name\n"
        "  STATUS successful-ok\n  EXPECT job-name WITH-VALUE secret-shipment\n"
        "  EXPECT job-originating-user-name WITH-VALUE root\n}\n");
    EXPECT_EQ(rootSees.status, 0) << rootSees.output;
    // A held job would hold the app's stop.
    EXPECT_EQ(ipptool(app.printerUri("labels"), cancelJobTest()).status, 0);
    int addPage = 0;
    int devicePage = 0;
    int deviceSettings = 0;
    std::vector<int> labels;
    std::vector<std::string> actions;
    std::string session;
    remote.onHost([&] {
      addPage = app.web("/addprinter", "", remote.appAddress()).status;
      devicePage = app.web("/labels/device", "", remote.appAddress()).status;
      deviceSettings = app.web("/labels/device-settings", "", remote.appAddress()).status;
      for (const char* path : {"/labels/labels", "/labels/labels?job=1&label=1", "/labels/labels.png?job=1&label=1"}) {
        labels.push_back(app.web(path, "", remote.appAddress()).status);
      }
      // The printer's page and its form token are seen where the page is;
      // what its forms do is administration.
      session = sessionOf(app.web("/labels", "", remote.appAddress()));
      for (const char* action : {"hold-new-jobs", "pause-printer", "print-test-page"}) {
        actions.push_back(app.web("/labels", "session=" + session + "&action=" + action, remote.appAddress()).body);
      }
    });
    EXPECT_NE(addPage, 200);
    // A printer's Device page is seen as its status page is; changed by nobody else.
    EXPECT_EQ(devicePage == 200, shared);
    EXPECT_NE(deviceSettings, 200);
    // What was printed (addresses, names) is for the local administrators.
    for (const int status : labels) EXPECT_NE(status, 200);
    // A page that a client cannot act on carries no form token.
    EXPECT_TRUE(session.empty()) << session;
    for (const std::string& answer : actions) {
      EXPECT_EQ(answer.find("Holding new jobs."), std::string::npos);
      EXPECT_EQ(answer.find("Printer paused."), std::string::npos);
      EXPECT_EQ(answer.find("Test page printed."), std::string::npos);
    }
    // Nothing changed, and the app still answers at home.
    const IppResult printers = app.command({"printers"});
    EXPECT_NE(printers.output.find("labels"), std::string::npos) << printers.output;
    EXPECT_EQ(printers.output.find("intruder"), std::string::npos) << printers.output;
    EXPECT_NE(ipptool(app.printerUri("labels"),
                      printerAttributesTest("printer-location", "  EXPECT printer-location WITH-VALUE \"Intruder\"\n"))
                  .status,
              0);
    EXPECT_TRUE(app.running()) << app.log();
  }
}

// A browser acts only for its own user, on the app's own site: a form
// token is one user's, a form posted from another site or through a name
// that is not the app's (DNS rebinding) is refused, and a page whose forms
// a client may not post carries no token.
TEST(AppAccess, FormsAreTakenFromTheirUserOnTheAppsOwnSite) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  PretendPrinter printer;
  const TempDir noPpds;  // no job is printed
  // root and nobody (group nogroup) administer; 12345, no account, does not.
  PrinterApp app(noPpds.path(), "", {"-o", "admin-group=nogroup"});
  ASSERT_EQ(ipptool(app.systemUri(), createPrinterTest("labels", kDriver, printer.uri())).status, 0) << app.log();
  const std::string port = std::to_string(app.port());
  const std::string own = "localhost:" + port;
  std::string nobodys, strangers = "unread";
  asUser(65534, [&] { nobodys = sessionOf(app.web("/labels")); });
  asUser(12345, [&] { strangers = sessionOf(app.web("/labels")); });
  const std::string roots = sessionOf(app.web("/labels"));
  EXPECT_TRUE(strangers.empty()) << strangers;
  ASSERT_FALSE(nobodys.empty());
  ASSERT_FALSE(roots.empty());
  EXPECT_NE(nobodys, roots);

  using Fields = std::vector<std::pair<http_field_t, std::string>>;
  struct Post {
    const char* what;
    std::string session;
    Fields fields;
    int status;
    bool acts;
  };
  const Post posts[] = {
      {"another user's token", nobodys, {{HTTP_FIELD_HOST, own}}, 200, false},
      {"from another site", roots, {{HTTP_FIELD_HOST, own}, {HTTP_FIELD_ORIGIN, "http://labels.example"}}, 400, false},
      {"from another site, its Referer", roots, {{HTTP_FIELD_HOST, own}, {HTTP_FIELD_REFERER, "http://labels.example/x"}}, 400, false},
      {"from another port", roots, {{HTTP_FIELD_HOST, own}, {HTTP_FIELD_ORIGIN, "http://localhost:1"}}, 400, false},
      {"through a rebound name", roots,
       {{HTTP_FIELD_HOST, "1.rebind.example:" + port}, {HTTP_FIELD_ORIGIN, "http://1.rebind.example:" + port}}, 400, false},
      {"through a rebound .local name", roots, {{HTTP_FIELD_HOST, "labels.local:" + port}}, 400, false},
      {"its own", roots, {{HTTP_FIELD_HOST, own}, {HTTP_FIELD_ORIGIN, "http://" + own}}, 200, true},
  };
  for (const Post& post : posts) {
    SCOPED_TRACE(post.what);
    const PrinterApp::Page page =
        app.web("/labels", "session=" + post.session + "&action=hold-new-jobs", "127.0.0.1", post.fields);
    EXPECT_EQ(page.status, post.status);
    EXPECT_EQ(page.body.find("Holding new jobs.") != std::string::npos, post.acts) << page.body;
  }
  // A rebound name reads nothing either.
  EXPECT_EQ(app.web("/labels", "", "127.0.0.1", {{HTTP_FIELD_HOST, "1.rebind.example:" + port}}).status, 400);
  EXPECT_EQ(app.web("/labels", "", "127.0.0.1", {{HTTP_FIELD_HOST, "[::1]:" + port}}).status, 200);
}

// A Print-Job of a command file with `operation` (ipptool ATTR lines)
// among its operation attributes, answered with `status`.
std::string printJobWith(const std::string& operation, const std::string& status,
                         const std::string& expectations = "") {
  return "{\n  OPERATION Print-Job\n" + kOnPrinter + operation +
         "  ATTR mimeMediaType document-format application/vnd.tamrisk-label\n"
         "  FILE $filename\n  STATUS " + status + "\n" + expectations + "}\n";
}

// What the app writes (its state, its log) is data: a name with a line
// break in it is refused at every door, and a state file that holds the
// lines such a name wrote into it in earlier versions (PAPPL writes names
// between quotes, escaping only \ and ") makes no one an administrator and
// no printer. Who administers and who prints is the server options' to say.
TEST(AppAccess, NamesAreDataNeverDirectives) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  if (!fs::exists(TMK_PPD_BUILD_DIR "/tmk38.ppd")) GTEST_SKIP() << "no generated PPDs (ppdc missing)";
  PretendPrinter printer;
  PrinterApp app(TMK_PPD_BUILD_DIR);
  ASSERT_EQ(ipptool(app.systemUri(), createPrinterTest("labels", kDriver, printer.uri())).status, 0) << app.log();
  const std::string commands = "SL203,24,G\r\nSW406\r\nSOT\r\nP1\r\n";
  const std::string document = app.home() + "/commands";  // nobody's to read
  std::ofstream(document) << commands;
  // A printer of the injector's, and itself an administrator (nobody's
  // group is nogroup).
  const std::string injected = "x\n</Printer>\nAdminGroup nogroup\n<Printer id=9 name=evil did= uri=" + printer.uri() +
                               " driver=" + kDriver + ">\n<X";

  for (const std::string& operation :
       {"  ATTR name job-name \"" + injected + "\"\n", std::string("  ATTR name requesting-user-name \"a\rb\"\n"),
        std::string("  ATTR name document-name \"a\x7f\"\n")}) {
    SCOPED_TRACE(operation);
    const IppResult refused = ipptoolAsNobody(
        app, app.printerUri("labels"),
        printJobWith(operation, "client-error-bad-request",
                     "  EXPECT status-message WITH-VALUE \"/holds a control character/\"\n"),
        {"-f", document});
    EXPECT_EQ(refused.status, 0) << refused.output;
  }
  const IppResult submitted = app.command({"submit", "-d", "labels", "-t", injected, document});
  EXPECT_NE(submitted.status, 0);
  EXPECT_NE(submitted.output.find("holds a control character"), std::string::npos) << submitted.output;
  const std::string session = sessionOf(app.web("/addprinter"));
  const PrinterApp::Page added = app.web("/addprinter", "session=" + session + "&printer_name=" + formEncoded(injected) +
                                                             "&device_uri=socket&hostname=192.0.2.10&model=38&resolution=203");
  EXPECT_NE(added.body.find("Invalid form submission."), std::string::npos) << added.body;

  // The state as PAPPL 1.3.1 wrote it for such a job, and a hand's
  // directives besides.
  app.stop();
  const std::string file = app.home() + "/app.state";
  std::string state = readFile(file);
  const size_t block = state.find('\n', state.find("<Printer ")) + 1;
  ASSERT_NE(block, std::string::npos) << state;
  state.insert(block, "PrintGroup root\nJob id=\"7\" name=\"" + injected +
                          "\" username=\"nobody\" format=\"application/vnd.tamrisk-label\" state=\"3\"\n");
  state.insert(0, "AdminGroup nogroup\nDefaultPrintGroup root\nPassword x\n");
  std::ofstream(file, std::ios::trunc) << state;
  app.start();
  const IppResult printers = app.command({"printers"});
  EXPECT_NE(printers.output.find("labels"), std::string::npos) << printers.output;
  EXPECT_EQ(printers.output.find("evil"), std::string::npos) << printers.output;
  const IppResult administered = ipptoolAsNobody(
      app, app.printerUri("labels"), setPrinterAttributeTest("text", "printer-location", "Intruder", "successful-ok"));
  EXPECT_NE(administered.output.find("client-error-forbidden"), std::string::npos) << administered.output;
  const IppResult printed = ipptoolAsNobody(app, app.printerUri("labels"), printJobTest(""),
                                            {"-f", document, "-d", "filetype=application/vnd.tamrisk-label"});
  EXPECT_EQ(printed.status, 0) << printed.output << app.log();
  EXPECT_NE(printer.take(commands.size()).find(commands), std::string::npos);
  EXPECT_NE(app.log().find("are one record, a name with line breaks: read as one line"), std::string::npos);
  EXPECT_EQ(readFile(file).find("\nAdminGroup nogroup"), std::string::npos);
}

// No user locks a printer for the others: one user's jobs are bounded, a
// job whose document never comes ends after multiple-operation-time-out,
// and the spool as a whole is bounded (here at 1 MiB).
TEST(AppAccess, NoUserLocksAPrinter) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  if (!fs::exists(TMK_PPD_BUILD_DIR "/tmk38.ppd")) GTEST_SKIP() << "no generated PPDs (ppdc missing)";
  PretendPrinter printer;
  PrinterApp app(TMK_PPD_BUILD_DIR, "", {"-o", "max-spool-size=1"});
  ASSERT_EQ(ipptool(app.systemUri(), createPrinterTest("labels", kDriver, printer.uri())).status, 0) << app.log();
  const std::string createJob =
      "{\n  OPERATION Create-Job\n" + kOnPrinter;
  std::string hundred;
  for (int job = 0; job < 100; ++job) {
    hundred += createJob + (job < 50 ? "  STATUS successful-ok\n}\n"
                                     : "  STATUS server-error-busy\n"
                                       "  EXPECT status-message WITH-VALUE \"/as many as one user may have/\"\n}\n");
  }
  const auto created = std::chrono::steady_clock::now();
  const IppResult empty = ipptoolAsNobody(app, app.printerUri("labels"), hundred);
  EXPECT_EQ(empty.status, 0) << empty.output;

  // Another user prints meanwhile; the spool takes no more than it holds.
  const std::string commands = "SL203,24,G\r\nSW406\r\nSOT\r\nP1\r\n";
  TempDir dir;
  const IppResult printed = ipptool(app.printerUri("labels"), printJobTest(""),
                                    {"-f", dir.write("commands", commands), "-d", "filetype=application/vnd.tamrisk-label"});
  EXPECT_EQ(printed.status, 0) << printed.output;
  EXPECT_NE(printer.take(commands.size()).find(commands), std::string::npos);
  const IppResult full = ipptool(
      app.printerUri("labels"),
      printJobWith("", "server-error-busy", "  EXPECT status-message WITH-VALUE \"/The spool holds 1 MiB/\"\n"),
      {"-f", dir.write("big", std::string(size_t{3} << 20, 'x'))});
  EXPECT_EQ(full.status, 0) << full.output;
  EXPECT_EQ(app.spooled(), 0u);

  // The empty jobs end after multiple-operation-time-out, and a restart
  // brings none back; their user prints again.
  const IppResult ended = ipptool(
      app.printerUri("labels"),
      "{\n  OPERATION Get-Jobs\n" + kOnPrinter + "  ATTR keyword which-jobs not-completed\n"
      "  STATUS successful-ok\n  EXPECT !job-id REPEAT-NO-MATCH REPEAT-LIMIT 90\n  DELAY 1\n}\n"
      "{\n  OPERATION Get-Jobs\n" + kOnPrinter + "  ATTR keyword which-jobs completed\n"
      "  ATTR keyword requested-attributes job-state,job-state-reasons\n"
      "  STATUS successful-ok\n  EXPECT job-state-reasons WITH-VALUE aborted-by-system\n}\n");
  EXPECT_EQ(ended.status, 0) << ended.output;
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
  EXPECT_GE(waited, 60.0);
  EXPECT_LT(waited, 64.0);
  app.stop();
  app.start();
  const std::string document = app.home() + "/commands";  // nobody's to read
  std::ofstream(document) << commands;
  const IppResult again = ipptoolAsNobody(app, app.printerUri("labels"), printJobTest(""),
                                          {"-f", document, "-d", "filetype=application/vnd.tamrisk-label"});
  EXPECT_EQ(again.status, 0) << again.output;
}

// A second server of the same user would take over the first one's control
// socket, and the command line would then talk to the wrong server: it
// refuses. The socket lies where no other user reaches it, and goes with the
// server that made it.
TEST(AppAccess, ASecondServerLeavesTheFirstItsControlSocket) {
  PretendPrinter printer;
  const TempDir noPpds;
  PrinterApp app(noPpds.path());
  ASSERT_EQ(ipptool(app.systemUri(), createPrinterTest("first", kDriver, printer.uri())).status, 0) << app.log();
  const IppResult second = app.command({"server", "-o", "server-port=0", "-o", "private-server=true"});
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.output.find("Another server is running on " + app.home() + "/tmk-printer-app"), std::string::npos)
      << second.output;
  EXPECT_NE(app.command({"printers"}).output.find("first"), std::string::npos);
  // PAPPL trusts whoever reaches the socket: its folder is the server's
  // user's alone.
  int sockets = 0;
  for (const auto& entry : fs::recursive_directory_iterator(app.home())) {
    if (!entry.is_socket()) continue;
    ++sockets;
    // Not in the temporary folder itself (here the app's home, TMPDIR),
    // which other users may share.
    EXPECT_NE(entry.path().parent_path(), fs::path(app.home())) << entry.path();
    const fs::perms folder = fs::status(entry.path().parent_path()).permissions();
    EXPECT_EQ(folder & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
  }
  EXPECT_EQ(sockets, 1);
  app.stop();
  for (const auto& entry : fs::recursive_directory_iterator(app.home())) {
    EXPECT_FALSE(entry.is_socket()) << entry.path();
  }
}

// No process of a job runs as root: the server refuses to, and everything
// it starts for a PDF (the prefilters, Ghostscript, the filter) is its user's.
TEST(AppAccess, NoProcessOfTheAppRunsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can try to run the server as root";
  if (!fs::exists(TMK_PPD_BUILD_DIR "/tmk38.ppd")) GTEST_SKIP() << "no generated PPDs (ppdc missing)";
  FilterRun run;
  run.args = {"server", "-o", "server-port=0", "-o", "private-server=true"};
  const FilterResult asRoot = runFilter(run, TMK_APP_PATH);
  EXPECT_NE(asRoot.exitStatus, 0);
  EXPECT_NE(asRoot.err.find("does not run as root"), std::string::npos) << asRoot.err;

  // A job held by a printer that stops reading, its filter running.
  PretendPrinter printer;
  printer.holdAfter(0);
  PrinterApp app(TMK_PPD_BUILD_DIR);
  ASSERT_EQ(ipptool(app.systemUri(), createPrinterTest("held", kDriver, printer.uri())).status, 0) << app.log();
  TempDir dir;
  const std::string document = dir.write("commands", std::string(4 << 20, 'x'));
  std::thread job([&] {
    ipptool(app.printerUri("held"), printJobTest(""), {"-f", document, "-d", "filetype=application/vnd.tamrisk-label"});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (app.children() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> owners = app.processOwners();
  EXPECT_GE(owners.size(), 2u) << "the app and its filter";
  for (const std::string& owner : owners) EXPECT_EQ(owner.find("\t0"), std::string::npos) << owner;
  printer.release();
  job.join();
}

}  // namespace
