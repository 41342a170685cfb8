// Version check, download and install against a local download site, with packages signed at test
// time by a throw-away CA and a stand-in installer that leaves a marker file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "host/settings.h"
#include "platform/update_inbox.h"
#include "update/schedule.h"
#include "update/update.h"
#include "update_test_support.h"

using update_test::log_capture;

namespace {

class UpdateInstall : public ::testing::Test {
protected:
  testenv::data_folder data;
  update_test::fake_installer installer;
  // Bound by reference to one shared set, so tests may read the packages but must not change files
  // in that folder.
  const update_test::packages& packages = update_test::test_packages();

  // A failed ASSERT here makes gtest skip the test body, so a machine without the packaging tools
  // reports one clear message instead of a string of refused installs.
  void SetUp() override {
    ASSERT_TRUE(packages.ok) << "could not make the test packages (openssl, wixl, osslsigncode)";
    settings_write_string("Update", "TrustedCAFile", packages.ca());
    settings_write_string("Update", "InstallCommand", installer.command());
  }
  // The name is fixed, so every install in a test writes to the same path and replaces what the
  // one before it left.
  std::string saved_package() const { return data.path() + "/updates/ZELKAgent.msi"; }
  // A missing entry and an empty one both read as "", so comparing with "" means that no version
  // is on offer.
  std::string new_version() { return state_read_string("agent-state", "Update", "NewVer", ""); }
  // Filled in only when an installer was started. Tests that expect a refusal compare it with "".
  std::string recorded_digest() { return state_read_string("agent-state", "ZELKAgent.msi", "hash", ""); }
};

// Runs one install per row. Each row changes either the package or the trusted CA, so a refusal
// can be traced to a single cause, and the logged reason confirms that it was the expected one.
TEST_F(UpdateInstall, OnlyASignedTrustedPackageIsStarted) {
  struct row {
    const char* package;
    const char* trusted_ca;  // nullptr: the test CA; "" : setting removed (system roots)
    bool started;
    const char* reason;      // logged with a refusal
  } rows[] = {
      {"signed", nullptr, true, ""},
      {"unsigned", nullptr, false, "no signature"},
      {"tampered", nullptr, false, "MISMATCH"},
      {"untrusted", nullptr, false, "unable to get local issuer certificate"},
      {"signed", "", false, "unable to get local issuer certificate"},  // the system roots do not know the test CA
      {"signed", "/nonexistent/ca.pem", false, "not verified"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.package) + " / " + (r.trusted_ca ? r.trusted_ca : "test CA"));
    // The rows share one fixture, so what the previous row left must go first. The first row
    // starts the installer, which leaves a marker and a digest and clears NewVer; without this
    // reset the second row would fail on those leftovers.
    std::filesystem::remove(installer.marker);
    ini_write(state_file_path("agent-state"), "ZELKAgent.msi", "hash", std::nullopt);
    state_write_string("agent-state", "Update", "NewVer", "1.2.3.4");
    if (!r.trusted_ca)
      settings_write_string("Update", "TrustedCAFile", packages.ca());
    else if (!*r.trusted_ca)
      settings_delete_key("Update", "TrustedCAFile");
    else
      settings_write_string("Update", "TrustedCAFile", r.trusted_ca);

    std::string content = packages.bytes(r.package);
    // An empty package would be refused too, and the refusal rows would then pass or fail for the
    // wrong reason.
    ASSERT_FALSE(content.empty());
    log_capture log;
    EXPECT_EQ(install_update(content), r.started);
    // The package is saved unchanged whatever its signature.
    EXPECT_EQ(testenv::read_file(saved_package()), content);
    EXPECT_EQ(log.count("Saving update to " + saved_package()), 1u);
    if (r.started) {
      // An ASSERT, because the path given to the installer means nothing if it did not run.
      ASSERT_TRUE(installer.ran());
      EXPECT_EQ(installer.package_given(), saved_package());
      EXPECT_EQ(recorded_digest(), file_digest_hex(content));
      EXPECT_EQ(new_version(), "");
      // Only the start of the logged command is compared; the arguments after the script are
      // covered by package_given() above.
      EXPECT_EQ(log.count("Execute \"/bin/sh " + installer.script), 1u);
    } else {
      EXPECT_EQ(log.count("Code signature of " + saved_package() + " not verified"), 1u);
      EXPECT_EQ(log.count(r.reason), 1u) << log.all();
      // The refusal has to come before the command is built and logged, not just before the
      // installer leaves its marker.
      EXPECT_EQ(log.count("Execute"), 0u);
      EXPECT_EQ(recorded_digest(), "");
      EXPECT_EQ(new_version(), "1.2.3.4");
      EXPECT_FALSE(std::filesystem::exists(installer.marker));
    }
  }
  // Nothing started late either.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // This works because the one row that starts an installer comes first and its marker is removed
  // at the start of the next. A started row added at the end of the table would leave its marker
  // here and fail the test.
  EXPECT_FALSE(std::filesystem::exists(installer.marker));
}

// The package is properly signed, so the signature check passes and the only thing left to fail is
// starting the command. A failed start has to return false and leave the state as it was.
TEST_F(UpdateInstall, InstallerThatCannotStartIsReported) {
  struct row {
    const char* command;
    const char* logged;
  } rows[] = {
      {"", "Failed to create process 2"},
      {"/nonexistent/installer %s", "Failed to create process 2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    settings_write_string("Update", "InstallCommand", r.command);
    // Without a version on offer beforehand, the check that it survives the failure would prove
    // nothing.
    state_write_string("agent-state", "Update", "NewVer", "1.2.3.4");
    log_capture log;
    EXPECT_FALSE(install_update(packages.bytes("signed")));
    EXPECT_EQ(log.count(r.logged), 1u) << log.all();
    // The package stays for a later attempt and the version stays on offer.
    EXPECT_TRUE(std::filesystem::exists(saved_package()));
    EXPECT_EQ(new_version(), "1.2.3.4");
  }
}

TEST_F(UpdateInstall, PackageReplacesAnEarlierOne) {
  EXPECT_TRUE(install_update(packages.bytes("signed")));
  ASSERT_TRUE(installer.ran());
  // Puts known foreign text where the next package goes, so that a write that appends, or that
  // keeps an existing file, shows up in the comparison below.
  testenv::write_file(saved_package(), "left over from an older download, much longer than nothing");
  std::filesystem::remove(installer.marker);
  // The unsigned package is used because its bytes differ from the signed one. It also shows that
  // saving comes before the signature check: the install is refused, yet the file is replaced.
  EXPECT_FALSE(install_update(packages.bytes("unsigned")));
  EXPECT_EQ(testenv::read_file(saved_package()), packages.bytes("unsigned"));
}

// The command is split at blanks outside quotes, and a run of them counts as one separator. Here
// two spaces, one space and a tab separate four arguments: the shell, the script path with its
// blanks, the marker path and the package that replaces %s.
TEST_F(UpdateInstall, InstallCommandQuotesGroupBlanks) {
  std::string spaced = installer.dir + "/with blank";
  std::filesystem::create_directories(spaced);
  // The script is passed to /bin/sh as an argument, so the copy only has to be readable.
  std::filesystem::copy_file(installer.script, spaced + "/install it.sh");
  settings_write_string("Update", "InstallCommand",
                        "/bin/sh  \"" + spaced + "/install it.sh\" \"" + installer.marker + "\"\t%s");
  log_capture log;
  EXPECT_TRUE(install_update(packages.bytes("signed")));
  ASSERT_TRUE(installer.ran());
  EXPECT_EQ(installer.package_given(), saved_package());
  // The log shows the arguments after splitting, not the setting as written: the double space has
  // shrunk to one, the path with blanks is quoted again and the marker path, which has none, has
  // lost its quotes.
  EXPECT_EQ(log.count("Execute \"/bin/sh \"" + spaced + "/install it.sh\" " + installer.marker), 1u) << log.all();
}

TEST_F(UpdateInstall, UnusableUpdatesFolderStopsTheInstall) {
  // A plain file under the folder's name makes creating the folder fail whatever rights the test
  // runs with, which removing write permission would not do for root.
  testenv::write_file(data.path() + "/updates", "a file where the folder belongs");
  log_capture log;
  EXPECT_FALSE(install_update(packages.bytes("signed")));
  EXPECT_EQ(log.count("Failed to create folder " + data.path() + "/updates"), 1u);
  EXPECT_EQ(log.count("Execute"), 0u);
  // The package is validly signed, so an empty digest shows that the install ended at the folder
  // and did not go on from the bytes in memory.
  EXPECT_EQ(recorded_digest(), "");
}

// Adds a local web server to the install fixture and points both the version and the installer URL
// at it. A test decides what the site offers with put() and remove(); a file it never put is
// answered with 404.
class UpdateSite : public UpdateInstall {
protected:
  update_test::download_site site;
  void SetUp() override {
    // The base part has to run as well, or the trusted CA and the install command would be unset.
    // An ASSERT that fails in there returns only from the base function, but gtest still skips the
    // test body afterwards.
    UpdateInstall::SetUp();
    ASSERT_TRUE(site.running());
    settings_write_string("Update", "AgentVersionURL", site.url("ZELKAgent.txt"));
    settings_write_string("Update", "AgentInstallerURL", site.url("ZELKAgent.msi"));
  }
  // A clock that stands still, with local time equal to UTC. The value is captured by copy, so the
  // returned clock does not depend on the argument.
  static update_clock fixed(int64_t now) {
    return update_clock{[now] { return now; }, [](int64_t) { return int64_t(0); }};
  }
};

// The offered versions are derived from the agent's own version at run time, so the table holds
// for any build. Adding 1 raises the last part, and if that part is full the carry raises the one
// before it, which is still newer.
TEST_F(UpdateSite, VersionCheck) {
  uint64_t own = 0;
  ASSERT_TRUE(agent_product_version(own));
  std::string own_text = update_format_version(own);
  std::string newer_text = update_format_version(own + 1);
  struct row {
    std::string name;
    std::optional<std::string> file;  // none: the site has no version file
    bool newer;
    // Three outcomes: a newer version is recorded, an equal or older one clears the entry, and an
    // unreadable or missing file leaves it alone, since nothing was learned about the offer.
    std::string new_version_after;    // NewVer was "9.9.9.9" before
    std::string logged;
  } rows[] = {
      {"newer", "Version " + newer_text + "\r\n", true, newer_text, "Update v" + newer_text + " available"},
      {"equal", own_text + "\n", false, "", "No update available"},
      {"older", "0.0.0.1", false, "", "No update available"},
      {"three parts", "1.2.3\n", false, "9.9.9.9", "Checking for update"},
      {"missing file", std::nullopt, false, "9.9.9.9", "HTTP status = 404"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.file)
      site.put("ZELKAgent.txt", *r.file);
    else
      site.remove("ZELKAgent.txt");
    state_write_string("agent-state", "Update", "NewVer", "9.9.9.9");
    // Removed so that the last check of the row can only see a value written by this row. Every
    // row sees the same clock, so a leftover would look just like a fresh one.
    ini_write(state_file_path("agent-state"), "Update", "LastCheck", std::nullopt);
    log_capture log;
    EXPECT_EQ(check_for_update(fixed(1893931200)), r.newer);
    EXPECT_EQ(new_version(), r.new_version_after);
    EXPECT_EQ(log.count(r.logged), 1u) << log.all();
    // Expected in the failing rows as well: the time of the attempt is recorded, not the time of a
    // success.
    EXPECT_EQ(state_read_string("agent-state", "Update", "LastCheck", ""), "2030-01-06 12:00 UTC");
  }
}

// Two ticks at the same instant, first with Auto off and then with it on. The first may only
// record the version; the second goes all the way through download, signature check and installer
// start.
TEST_F(UpdateSite, SchedulerDownloadsAndInstallsUnlessAutoIsOff) {
  uint64_t own = 0;
  ASSERT_TRUE(agent_product_version(own));
  site.put("ZELKAgent.txt", "Version " + update_format_version(own + 0x10000) + "\n");
  site.put("ZELKAgent.msi", packages.bytes("signed"));

  settings_write_string("Update", "Auto", "0");
  {
    log_capture log;
    // False although a newer version was found, because the tick started no install.
    EXPECT_FALSE(update_scheduler_tick(fixed(1893931200)));
    EXPECT_EQ(new_version(), update_format_version(own + 0x10000));
    EXPECT_EQ(log.count("Downloading new version"), 0u);
    EXPECT_FALSE(std::filesystem::exists(saved_package()));
  }

  settings_write_string("Update", "Auto", "1");
  settings_write_string("Cloud", "UserAgent", "zelk-update-test/2");
  // The clock has not moved, so the LastCheck of the first tick would hold the second one back for
  // a whole interval.
  ini_write(state_file_path("agent-state"), "Update", "LastCheck", std::nullopt);
  {
    log_capture log;
    EXPECT_TRUE(update_scheduler_tick(fixed(1893931200)));
    ASSERT_TRUE(installer.ran());
    EXPECT_EQ(testenv::read_file(saved_package()), packages.bytes("signed"));
    EXPECT_EQ(new_version(), "");
    EXPECT_EQ(log.count("Downloading file " + site.url("ZELKAgent.msi")), 1u);
  }
  // Both downloads name the agent; the first check used the default name.
  EXPECT_EQ(site.requests(),
            "/ZELKAgent.txt zelkonecloud\n/ZELKAgent.txt zelk-update-test/2\n/ZELKAgent.msi zelk-update-test/2\n");
}

// A 404 for the installer must not be saved as a package or use up the offer, so that a later
// attempt can still download it.
TEST_F(UpdateSite, FailedInstallerDownloadKeepsTheOffer) {
  state_write_string("agent-state", "Update", "NewVer", "2.0.0.0");
  log_capture log;
  EXPECT_FALSE(download_and_install_update());  // the site has no package
  EXPECT_EQ(log.count("HTTP status = 404"), 1u);
  EXPECT_EQ(log.count("File download failed"), 1u);
  EXPECT_EQ(new_version(), "2.0.0.0");
  EXPECT_FALSE(std::filesystem::exists(saved_package()));
}

}  // namespace

namespace {
// SHA-256 fingerprint of a test certificate as openssl prints it: "AB:CD:...".
std::string fingerprint_of(const std::string& pem) {
  std::string out;
  FILE* p = popen(("openssl x509 -in '" + pem + "' -noout -fingerprint -sha256").c_str(), "r");
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  size_t eq = out.find('=');
  // A SHA-256 fingerprint is 32 bytes, printed as 64 hex digits with 31 colons between them, which
  // makes 95 characters; the cut also drops the line end. If openssl printed nothing usable the
  // result is "", which the caller's length check catches.
  return eq == std::string::npos ? "" : out.substr(eq + 1, 95);
}

std::string lower(std::string s) {
  // The cast is needed because tolower() is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// Every row installs the same validly signed package under the same CA, so the outcome depends on
// the TrustedSigner list alone.
TEST_F(UpdateInstall, TrustedSignerPinsThePublisher) {
  std::string publisher = fingerprint_of(packages.dir + "/publisher.pem");
  std::string impostor = fingerprint_of(packages.dir + "/impostor.pem");
  ASSERT_EQ(publisher.size(), 95u);
  // The same fingerprint as 64 bare hex digits. Both spellings have to match, in either letter
  // case.
  std::string bare;
  for (char c : publisher)
    if (c != ':') bare += c;
  // One malformed entry spoils the whole list: "12:34" refuses the package even though the
  // publisher stands beside it. The row of 64 letters g has the right length, so it is refused for
  // its characters rather than its size.
  struct row {
    std::string name, signers;
    bool started;
    std::string logged;
  } rows[] = {
      {"empty keeps any signer of the trusted roots", "", true, ""},
      {"the publisher, with colons", publisher, true, ""},
      {"lower case without colons, among others", impostor + " , " + lower(bare), true, ""},
      {"another signer only", impostor, false, "is not a trusted signer"},
      {"a pin that is not a fingerprint", publisher + ",12:34", false, "Invalid TrustedSigner entry \"12:34\""},
      {"not hex", std::string(64, 'g'), false, "Invalid TrustedSigner entry"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(installer.marker);
    ini_write(state_file_path("agent-state"), "ZELKAgent.msi", "hash", std::nullopt);
    settings_write_string("Update", "TrustedSigner", r.signers);
    log_capture log;
    EXPECT_EQ(install_update(packages.bytes("signed")), r.started) << log.all();
    if (r.started) {
      EXPECT_TRUE(installer.ran());
    } else {
      EXPECT_EQ(log.count(r.logged), 1u) << log.all();
      EXPECT_EQ(log.count("Execute"), 0u);
      EXPECT_EQ(recorded_digest(), "");
    }
  }
}

// As an unprivileged service the agent only leaves the verified package for the root unit.
TEST_F(UpdateInstall, ServiceWithoutRootHandsThePackageToTheRootUnit) {
  update_force_install_by_root_unit(true);
  state_write_string("agent-state", "Update", "NewVer", "1.2.3.4");
  log_capture log;
  EXPECT_TRUE(install_update(packages.bytes("signed")));
  EXPECT_FALSE(install_update(packages.bytes("unsigned")));  // never handed over unverified
  // Taken back before the checks below, because the ASSERT among them can leave the test early and
  // the forced mode would then carry over to later tests.
  update_force_install_by_root_unit(std::nullopt);
  // Once for two installs: only the signed package was handed over.
  EXPECT_EQ(log.count("Update handed to the installer unit"), 1u) << log.all();
  EXPECT_EQ(log.count("Execute"), 0u);
  std::vector<std::string> waiting;
  for (const auto& e : std::filesystem::directory_iterator(update_inbox_folder())) waiting.push_back(e.path().string());
  ASSERT_EQ(waiting.size(), 1u);
  // The unsigned install came second, so this also shows that a refused package does not replace
  // one already waiting.
  EXPECT_EQ(testenv::read_file(update_inbox_folder() + "/ZELKAgent.msi"), packages.bytes("signed"));
  // Handing over counts as success for the agent, so the offer is cleared without waiting for the
  // root side.
  EXPECT_EQ(new_version(), "");
  EXPECT_FALSE(installer.ran(300));
}

// The root side: trusts only its own file, takes the package folder as hostile, checks everything again.
class RootInstall : public UpdateInstall {
protected:
  // The inbox and the trust folder are kept apart because the install empties the first, while the
  // trust file, the install script and the installed copy have to survive that.
  std::string inbox = testenv::make_temp_dir("zelk-inbox");
  std::string trust_dir = testenv::make_temp_dir("zelk-trust");
  std::string trust = trust_dir + "/update.conf";
  std::string installed = trust_dir + "/installed.msi";
  // The temporary folders are made by the member initialisers and nothing else removes them.
  void TearDown() override {
    std::filesystem::remove_all(inbox);
    std::filesystem::remove_all(trust_dir);
  }
  // The installer written here just copies its package to the installed path, so that file's
  // existence and content tell whether it ran and on what. The signer may be left out, which puts
  // no pin on the publisher.
  void write_trust(const std::string& signer = "") {
    testenv::write_file(trust_dir + "/install.sh", "#!/bin/sh\ncp \"$1\" '" + installed + "'\n");
    testenv::write_file(trust, "[Update]\nInstallCommand=/bin/sh " + trust_dir + "/install.sh %s\nTrustedCAFile=" +
                                   packages.ca() + "\nTrustedSigner=" + signer + "\n");
    // Set explicitly so that the result does not depend on the umask: a trust file that others can
    // write is refused.
    std::filesystem::permissions(trust, std::filesystem::perms(0644));
  }
};

TEST_F(RootInstall, InstallsOnlyOneVerifiedNewerPackageAndEmptiesTheFolder) {
  std::string impostor = fingerprint_of(packages.dir + "/impostor.pem");
  struct row {
    std::string name;
    // The inbox is filled from these pairs, so the name on disk and the package behind it can be
    // chosen separately.
    std::vector<std::pair<std::string, std::string>> files;  // name, package ("" : none)
    std::string signer;
    bool installed;
    std::string logged;
  } rows[] = {
      {"nothing waiting", {}, "", false, "nothing waiting"},
      {"a verified newer package", {{"ZELKAgent.msi", "signed"}}, "", true, "installer ended with 0"},
      {"two files", {{"a.msi", "signed"}, {"b.msi", "signed"}}, "", false, "more than one entry"},
      {"unsigned", {{"ZELKAgent.msi", "unsigned"}}, "", false, "not verified"},
      {"tampered", {{"ZELKAgent.msi", "tampered"}}, "", false, "not verified"},
      {"another publisher under the same rules", {{"ZELKAgent.msi", "signed"}}, impostor, false,
       "is not a trusted signer"},
      {"a downgrade", {{"ZELKAgent.msi", "old"}}, "", false, "version 0.9.0.0 is not newer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write_trust(r.signer);
    std::filesystem::remove(installed);
    for (const auto& [file, package] : r.files) testenv::write_file(inbox + "/" + file, packages.bytes(package));
    log_capture log;
    // Reads as (installed or nothing waiting) ? 0 : 1, since || binds tighter than the
    // conditional. An empty folder is a normal outcome and gives 0; the row with two files gives 1
    // even though both are validly signed.
    EXPECT_EQ(update_install_from_inbox(inbox, trust), r.installed || r.files.empty() ? 0 : 1);
    EXPECT_EQ(log.count(r.logged), 1u) << log.all();
    EXPECT_EQ(std::filesystem::exists(installed), r.installed);
    if (r.installed) {
      EXPECT_EQ(testenv::read_file(installed), packages.bytes("signed"));
    }
    // Refused packages are removed as well, so one bad file cannot block the next hand-over. The
    // next row relies on this to start with an empty folder.
    EXPECT_TRUE(std::filesystem::is_empty(inbox));
  }
}

TEST_F(RootInstall, RefusesLinksAndAnUntrustworthyTrustFile) {
  // A link planted by the agent's user: refused, the link removed, its target left alone.
  std::string target = trust_dir + "/target.msi";
  testenv::write_file(target, packages.bytes("signed"));
  // With a proper trust file and a signed target, the link itself is the only thing left to
  // refuse.
  write_trust();
  std::filesystem::create_symlink(target, inbox + "/ZELKAgent.msi");
  {
    log_capture log;
    EXPECT_EQ(update_install_from_inbox(inbox, trust), 1);
    EXPECT_EQ(log.count("is not a regular file"), 1u) << log.all();
    EXPECT_TRUE(std::filesystem::is_empty(inbox));
    EXPECT_EQ(testenv::read_file(target), packages.bytes("signed"));
  }
  // The package folder itself a link.
  std::string linked = inbox + "-link";
  // The link leads to the folder with the trust file and target.msi. Had the install followed it,
  // emptying the folder would have deleted them.
  std::filesystem::create_directory_symlink(trust_dir, linked);
  {
    log_capture log;
    EXPECT_EQ(update_install_from_inbox(linked, trust), 1);
    EXPECT_EQ(log.count("folder not usable"), 1u) << log.all();
    EXPECT_TRUE(std::filesystem::exists(target));
  }
  // Removes the link, not the folder behind it. It lies beside the inbox, so TearDown would miss
  // it.
  std::filesystem::remove(linked);
  // A trust file others could write.
  testenv::write_file(inbox + "/ZELKAgent.msi", packages.bytes("signed"));
  // 0666 lets group and others write. The waiting package is valid, so the permissions alone must
  // cause the refusal.
  std::filesystem::permissions(trust, std::filesystem::perms(0666));
  {
    log_capture log;
    EXPECT_EQ(update_install_from_inbox(inbox, trust), 1);
    EXPECT_EQ(log.count("writable by others"), 1u) << log.all();
    EXPECT_FALSE(std::filesystem::exists(installed));
  }
}

// The agent's user can swap its package folder for a link to any folder at any instant while root empties
// it: what root removes is only ever what the folder it opened holds.
TEST(UpdateInbox, FolderSwappedForALinkWhileEmptiedLeavesTheLinkTargetAlone) {
  namespace fs = std::filesystem;
  std::string base = testenv::make_temp_dir("zelk-swap");
  std::string inbox = base + "/install", parked = base + "/parked", victim = base + "/victim";
  constexpr int files = 8;
  auto name = [](int i) { return "f" + std::to_string(i); };
  fs::create_directory(victim);
  fs::create_directory(inbox);
  for (int i = 0; i < files; ++i) testenv::write_file(victim + "/" + name(i), "keep");
  // True while all the victim's files still exist. The main loop stops at the first loss, so a
  // failure is reported at once.
  auto victim_whole = [&] {
    for (int i = 0; i < files; ++i)
      if (!fs::exists(victim + "/" + name(i))) return false;
    return true;
  };
  std::atomic<bool> stop{false};
  // Each round fills the real folder, moves it aside, puts a link to the victim in its place, then
  // undoes the swap. Victim and inbox hold the same names f0 to f7, so a removal that looks names
  // up by path again would hit the victim's files.
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop) {
      // The real folder holds the victim's names; then, for about as long, a link stands in its place.
      for (int i = 0; i < files; ++i) testenv::write_file(inbox + "/" + name(i), "bait");
      fs::rename(inbox, parked, ec);
      // Errors are expected while the other thread is removing things, so the round is simply
      // started again.
      if (ec) continue;
      fs::create_directory_symlink(victim, inbox, ec);
      // These 16 lookups only pass time while the link is in place; their results are dropped.
      for (int i = 0; i < 2 * files; ++i) (void)fs::exists(parked + "/" + name(i), ec);
      fs::remove(inbox, ec);
      fs::rename(parked, inbox, ec);
    }
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until && victim_whole()) {
    // The result is not checked, since a call that meets the link or a missing folder may rightly
    // fail. What counts is that the victim stays whole.
    inbox_clear(inbox);
    ++rounds;
  }
  stop = true;
  // The thread has to be finished before the second half, which needs the inbox to itself.
  swapper.join();
  EXPECT_TRUE(victim_whole()) << "after " << rounds << " rounds";
  // Guards against a pass in which the loop never ran.
  EXPECT_GT(rounds, 0);
  // Left alone, the folder is emptied whole: nested folders, and links without what they point to.
  fs::remove_all(inbox);
  fs::create_directories(inbox + "/a/b");
  testenv::write_file(inbox + "/a/b/c", "x");
  // A link to a folder inside a nested folder: it has to be removed as a link, not entered as one
  // more level.
  fs::create_directory_symlink(victim, inbox + "/a/to-victim");
  fs::create_symlink(victim + "/" + name(0), inbox + "/to-file");
  EXPECT_TRUE(inbox_clear(inbox));
  EXPECT_TRUE(fs::is_empty(inbox));
  EXPECT_TRUE(victim_whole());
  fs::remove_all(base);
}
