#include "fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "quarvel/devservice/images.hpp"
#include "quarvel/devservice/sample.hpp"
#include "quarvel/publisher/folder.hpp"

extern char** environ;

namespace quarvel::e2e {

namespace {

// base_env puts this variable into what the test starts, and children inherit it. TearDown can
// therefore find processes that have left the process group they were started in.
constexpr const char* kRunMarker = "QUARVEL_E2E_RUN";

// The kernel gives the entries as NUL-terminated strings in one block. A process that has ended or
// may not be read yields an empty string, which matches no entry.
std::string environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every process whose environment carries `entry` ("NAME=value").
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (!dir) return found;
  while (const dirent* item = readdir(dir)) {
    char* end = nullptr;
    // The check on `end` drops names that are not wholly digits, such as "self". The test's own
    // process is skipped too, so a caller that kills what it finds cannot end the test.
    const long pid = std::strtol(item->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::string env = environment_of(pid_t(pid));
    std::size_t at = 0;
    // Whole entries are compared, so "A=1" does not match "A=12".
    for (std::size_t next; (next = env.find('\0', at)) != std::string::npos; at = next + 1) {
      if (env.compare(at, next - at, entry) == 0) {
        found.push_back(pid_t(pid));
        break;
      }
    }
  }
  closedir(dir);
  return found;
}

// The zeroed address leaves the port at 0, which asks the kernel to pick a free one; getsockname
// then tells which. The socket is closed before returning so that the driver can bind the port
// itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Runs a command and answers its standard output; throws when it fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw WebDriverError("cannot run " + command);
  char buffer[4096];
  // Reads to the end of the output before pclose, so the command cannot block on a full pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // A non-zero exit counts as failure, so callers append "|| true" where finding nothing is an
  // ordinary answer.
  if (::pclose(pipe) != 0) throw WebDriverError(command + " failed: " + out);
  return out;
}

std::string base64_of(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Five bytes give 4 * 2 + 1 = 9; the call returns 8 and the resize drops
  // the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(std::size_t(n));
  return out;
}

// Works only while a test runs, SetUp and TearDown included: outside one, current_test_info is
// null.
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

// A missing file reads as an empty string, which `played` and the polling tests rely on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed before the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// `ready` is tried at least once, even with a zero timeout. The deadline is looked at only after a
// failed try, so a slow `ready` can make the wait longer than `timeout`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// ---- Process ----

Process::Process(const std::vector<std::string>& args, const Environment& env, const fs::path& log) {
  // Starts from the test's own environment, then lays `env` over it: a value replaces the
  // variable, and none removes it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    if (value) merged[key] = *value;
    else merged.erase(key);
  }
  std::vector<std::string> env_text;
  for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  // The pointers refer into env_text, so that vector must be complete first: growing it would move
  // the strings. The same holds for argv, and both arrays must end in a null pointer.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the earlier output when a computer is started again with the same log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order they were added, so standard error joins the log only because
  // standard output was opened on it before.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is why the
  // destructor can signal -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // The result is an error number rather than -1, and pid_ is unspecified after a failure, so it
  // is set by hand. The throw waits until the attributes and actions are destroyed.
  if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ <= 0) throw WebDriverError("cannot start " + args.front());
}

Process::~Process() {
  // Once the process is reaped its pid may belong to another one, so no signal is sent.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGTERM);
  // The group gets three seconds to end after SIGTERM. After that it is killed, and the blocking
  // waitpid collects the child so that no zombie stays.
  if (!wait(3s)) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  std::optional<int> status;
  eventually(
      [&] {
        int raw = 0;
        // waitpid answers 0 while the child runs. An exit status can be collected once: another
        // call after a success finds no child and gives none when its timeout is over.
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        reaped_ = true;
        // A death by signal is told the way shells do it: SIGKILL, signal 9, gives 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      timeout);
  return status;
}

// ---- Computer ----

Computer::Computer(World& world, std::string name, Environment extra)
    : world_(world), name_(std::move(name)), data_dir_(world.root() / name_) {
  // The order decides who wins: the common environment, then this computer's folders, then
  // `extra`. The separate home and XDG folders keep computers apart from one another and from the
  // user's real settings.
  env_ = world.base_env();
  env_["QUARVEL_DATA_DIR"] = data_dir_.string();
  env_["XDG_CONFIG_HOME"] = (world.root() / (name_ + "-home") / "config").string();
  env_["XDG_DATA_HOME"] = (world.root() / (name_ + "-home") / "share").string();
  env_["XDG_CACHE_HOME"] = (world.root() / (name_ + "-home") / "cache").string();
  env_["HOME"] = (world.root() / (name_ + "-home")).string();
  for (auto& [key, value] : extra) env_[key] = value;
  fs::create_directories(world.root() / (name_ + "-home"));
}

Computer::~Computer() {
  try {
    close();
  } catch (const std::exception&) {
    // The driver is ended below in any case.
  }
  // Needed although `close` resets the driver too: when ending the session throws, `close` does
  // not get that far.
  driver_.reset();
}

void Computer::start() {
  // A new port is taken at each start, so several computers can run side by side.
  const int port = free_port();
  driver_url_ = "http://127.0.0.1:" + std::to_string(port);
  driver_ = std::make_unique<Process>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                                      env_, world_.root() / (name_ + ".log"));
  // Until the driver listens, the request throws; that counts as not ready yet and the wait goes
  // on.
  const bool up = eventually(
      [&] {
        try {
          return http_request("GET", driver_url_ + "/status", std::nullopt, 2s).status == 200;
        } catch (const WebDriverError&) {
          return false;
        }
      },
      15s);
  if (!up) throw WebDriverError("WebKitWebDriver did not start");
  const Json capabilities{
      {"browserName", "Quarvel"},
      {"webkitgtk:browserOptions", {{"binary", QUARVEL_E2E_LAUNCHER}, {"args", Json::array({"--automation"})}}}};
  session_ = std::make_unique<Session>(driver_url_, capabilities);
}

// The session is ended while the driver can still pass the request on. A second call does nothing,
// and `page` must not be used until the next `start`.
void Computer::close() {
  if (session_) session_->close();
  session_.reset();
  driver_.reset();
}

void Computer::shot(const std::string& label) {
  // A window left blank is a fault on every screen.
  EXPECT_FALSE(page().page_text().empty()) << "the window is blank at " << label;
  char number[16];
  // The counter belongs to the world, so the shots of several computers sort in the order they
  // were taken. The fourth one, labelled "library" on "first", becomes "04-first-library.png".
  std::snprintf(number, sizeof number, "%02d", world_.next_shot());
  write_file(world_.shots_dir() / (std::string(number) + "-" + name_ + "-" + label + ".png"), page().screenshot());
}

std::vector<pid_t> Computer::launchers() const {
  std::vector<pid_t> found;
  // Other processes, such as the driver and running games, inherit the same variable, so the
  // executable's name picks out the launchers.
  for (pid_t pid : processes_with("QUARVEL_DATA_DIR=" + data_dir_.string())) {
    // A process can end between the listing and this read; the error code makes that a skip
    // instead of an exception.
    std::error_code failed;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", failed);
    if (!failed && exe.filename() == "quarvel") found.push_back(pid);
  }
  return found;
}

bool Computer::launcher_running() const { return !launchers().empty(); }

std::string Computer::window_id() const {
  for (pid_t pid : launchers()) {
    const auto ids = run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '^Quarvel$' 2>/dev/null || true");
    std::istringstream lines(ids);
    std::string id;
    // A launcher process may have no visible window, so the search goes on to the next one. Of
    // several windows the first listed is taken.
    if (std::getline(lines, id) && !id.empty()) return id;
  }
  throw WebDriverError("no launcher window for " + name_);
}

void Computer::refocus() {
  // One window serves all computers of the test; it is made at first need and lives until
  // TearDown.
  if (!world_.thief_) {
    world_.thief_ = std::make_unique<Process>(
        std::vector<std::string>{"xmessage", "-title", "quarvel-e2e-thief", "-geometry", "+0+0", "focus"},
        world_.base_env(), world_.root() / "thief.log");
  }
  std::string thief;
  eventually([&] {
    thief = run("xdotool search --onlyvisible --name '^quarvel-e2e-thief$' 2>/dev/null || true");
    return !thief.empty();
  });
  // Keeps the first id only, since a newline inside the command would split it in two.
  thief = thief.substr(0, thief.find('\n'));
  // Looked up before the focus moves, so a missing launcher window throws with the focus still in
  // place.
  const auto launcher = window_id();
  // With --sync xdotool waits until the window is active, so the launcher really loses the focus
  // before it gets it back.
  run("xdotool windowactivate --sync " + thief + " >/dev/null 2>&1");
  run("xdotool windowactivate --sync " + launcher + " >/dev/null 2>&1");
}

// ---- World ----

void World::SetUp() {
  std::string pattern = ::testing::TempDir() + "quarvel-e2e-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path. Its last part is
  // unique and doubles as the run's id.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  run_id_ = root_.filename().string();
  ASSERT_EQ(RAND_bytes(seed_.data(), int(seed_.size())), 1);
  fs::create_directories(root_ / "played");
  // `publish` writes into this same folder, which is how the service comes to have the builds.
  service_ = std::make_unique<devservice::Service>(devservice::Options{.data_dir = root_ / "service"});
  // Clears the screenshots an earlier run of this test left behind.
  fs::remove_all(shots_dir());

  // Two games with artwork: a small one and a larger one for watching a download.
  Json games = Json::array();
  for (auto [id, title, text, padding] :
       {std::tuple{"starfall", "Starfall", "Chart a course through a collapsing star field.", std::size_t(0)},
        std::tuple{"tidepool", "Tide Pool", "A quiet puzzle game about the shore.", std::size_t(6 << 20)}}) {
    // The publish time comes from the service's clock, so the service object must exist by now,
    // though it is started only after the games are loaded.
    const auto build = publish(id, "1.0.0", padding);
    games.push_back({{"id", id},
                     {"title", title},
                     {"description", text},
                     {"builds",
                      {{"linux-x86_64",
                        {{"version", build.version}, {"size", build.size}, {"manifest_url", build.manifest_url}}}}}});
  }
  write_file(root_ / "games.json", games.dump());
  auto invite = devservice::sample::load_published(*service_, root_ / "games.json");
  ASSERT_TRUE(invite) << invite.error();
  invite_ = *invite;
  auto started = service_->start();
  ASSERT_TRUE(started) << started.error();

  // The self-update key: a minisign key pair of this run.
  run("minisign -G -W -f -p '" + (root_ / "update.pub").string() + "' -s '" + (root_ / "update.key").string() +
      "' >/dev/null 2>&1");
}

void World::TearDown() {
  // The computers close their sessions while the service still runs.
  computers_.clear();
  thief_.reset();
  for (pid_t pid : processes_with(std::string(kRunMarker) + "=" + run_id_)) ::kill(pid, SIGKILL);
  // SetUp may have stopped at an early assertion, before the service was made.
  if (service_) service_->stop();
  if (HasFailure()) {
    // The logs lie in the folder removed below, so a failed test prints them first.
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().extension() != ".log") continue;
      std::cerr << "---- " << entry.path().filename().string() << "\n" << read_file(entry.path()) << "\n";
    }
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// Built afresh at each call, so a computer gets the publish key of the latest build made before
// it. APPIMAGE is unset so that a value from the test's own environment does not reach the
// launcher.
Environment World::base_env() const {
  return {{"QUARVEL_SERVICE", service_->base_url()},
          {"QUARVEL_PUBLISH_KEYS", publish_key_},
          {"QUARVEL_UPDATER_KEY", base64_of(read_file(root_ / "update.pub"))},
          {"APPIMAGE", std::nullopt},
          {kRunMarker, run_id_}};
}

fs::path World::shots_dir() const { return fs::path(QUARVEL_E2E_OUTPUT) / test_name(); }

void World::release(const std::string& game, const std::string& version, std::size_t padding,
                    const std::string& notes) {
  // The build is published in full before the catalogue names it.
  service_->set_build(game, "linux-x86_64", publish(game, version, padding, notes));
}

devservice::CatalogBuild World::publish(const std::string& game, const std::string& version, std::size_t padding,
                                        const std::string& notes) {
  const auto source = root_ / "source" / game / version;
  // Publishing a version again starts from an empty folder, so no file of the earlier build slips
  // in.
  fs::remove_all(source);
  fs::create_directories(source);
  // The sample game is copied under the game's id, the same name that options.launch gives below.
  fs::copy_file(QUARVEL_E2E_GAME, source / game);
  write_file(source / "README.txt", game + " " + version + "\n");
  if (padding > 0) {
    std::string noise(padding, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), int(noise.size()));
    write_file(source / "data" / "levels.bin", noise);
  }
  publisher::Options options;
  options.source = source;
  options.data_dir = root_ / "service";
  options.game = game;
  options.version = version;
  options.launch = game;
  // The game is told where to write its record; `played` reads that file back.
  options.args = {record(game).string(), version};
  options.notes = notes.empty() ? "## " + game + " " + version + "\n\n- A build for the end-to-end tests" : notes;
  options.published_at = service_->now();
  options.seed = seed_;
  auto published = publisher::publish_folder(options);
  if (!published) throw WebDriverError("publishing " + game + " " + version + ": " + published.error());
  publish_key_ = published->publish_key;
  return {version, published->size, published->manifest_url};
}

Computer& World::computer(const std::string& name, Environment extra) {
  // Held by pointer, so references given out earlier stay valid when the vector grows. The
  // computer is not started yet.
  computers_.push_back(std::make_unique<Computer>(*this, name, std::move(extra)));
  return *computers_.back();
}

void World::stop_service() { service_->stop(); }

void World::start_service() {
  auto started = service_->start();
  if (!started) throw WebDriverError("the stand-in did not start again: " + started.error());
}

// Waits for a text of each step before acting on it. `username` must be free at the service, and
// it must hold no single quote because it goes into an XPath string.
void World::join(Computer& computer, const std::string& username, bool picture, bool shots) {
  auto& page = computer.page();
  page.wait_for_text("Welcome to Quarvel");
  page.find("input[aria-label='Code']").type(invite_);
  page.button("Continue").click();
  page.wait_for_text("Pick a username");
  page.find("input[aria-label='Username']").type(username);
  page.wait_for_text("✓ available");
  if (shots) computer.shot("onboarding-username");
  page.button("Continue").click();
  page.wait_for_text("Profile picture");
  if (picture) {
    const auto file = root_ / "picture.png";
    // With 96 pixels a side the colours reach at most 40 + 95 = 135 and 90 + 95 = 185, so they fit
    // a byte.
    write_file(file, devservice::images::png(96, 96, [](std::uint32_t x, std::uint32_t y) {
                 return devservice::images::Rgb{std::uint8_t(40 + x), std::uint8_t(90 + y), 200};
               }));
    // In WebDriver, typing a path into a file input chooses that file, without a file dialog.
    page.find("input[type='file']").type(file.string());
    page.find(".frame img");
    if (shots) computer.shot("onboarding-picture");
    page.button("Done").click();
  } else {
    page.button("Skip for now").click();
  }
  page.find_xpath("//header//button[contains(normalize-space(.), '" + username + "')]");
}

void World::wait_for_covers(Computer& computer, int count) {
  // `complete` is also true for an image that failed to load; a natural width above 0 rules those
  // out. The count must match exactly, so more covers than `count` do not end the wait.
  computer.page().wait_until(std::to_string(count) + " loaded covers", [&] {
    return computer.page().execute("return [...document.querySelectorAll('.cover img')]"
                                   ".filter((i) => i.complete && i.naturalWidth > 0).length;") == count;
  });
}

// The heading shows that the game's page has opened. `title` stands inside single quotes in both
// lookups, so it must not contain one.
void World::open_game(Computer& computer, const std::string& title) {
  computer.page().find("button.open[aria-label='" + title + "']").click();
  computer.page().find_xpath("//h1[normalize-space(.)='" + title + "']");
}

void World::slow_contents() {
  service_->fault("GET", "/v1/blobs/", 1000, devservice::Fault::trickle(64 << 10, 50ms));
}

Element World::main_button(Computer& computer, const std::string& label, std::chrono::milliseconds timeout) {
  // The whole trimmed text must equal `label`, so waiting for a label also waits for the game to
  // reach that state.
  return computer.page().find_xpath("//button[contains(@class, 'go') and normalize-space(.)='" + label + "']",
                                    timeout);
}

std::optional<Played> World::played(const std::string& game) const {
  const auto text = read_file(record(game));
  // With exceptions turned off, a missing or half-written record parses to a value that is no
  // object. That gives none, so tests can poll this while the game starts.
  const auto json = Json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  Played out;
  out.version = json.value("version", std::string());
  out.pid = json.value("pid", 0);
  if (json.contains("session") && json["session"].is_object()) {
    const auto& session = json["session"];
    out.game = session.value("game", std::string());
    if (session.contains("user") && session["user"].is_object())
      out.username = session["user"].value("username", std::string());
  }
  for (const auto& fd : json.value("fds", Json::array())) {
    // An entry without a number counts as -1 and is left out, as are the three standard streams.
    // Descriptor 5 on /tmp/x would read "5 -> /tmp/x".
    if (fd.value("fd", -1) > 2) out.descriptors.push_back(std::to_string(fd.value("fd", -1)) + " -> " +
                                                          fd.value("target", std::string()));
  }
  return out;
}

// Encodes the whole signature file, comment lines included. The path and the comment are put in
// single quotes for the shell, so they must not contain any.
std::string World::sign_update(const fs::path& file, const std::string& trusted_comment) const {
  const auto signature = file.string() + ".minisig";
  run("minisign -S -s '" + (root_ / "update.key").string() + "' -m '" + file.string() + "' -t '" + trusted_comment +
      "' -x '" + signature + "' >/dev/null 2>&1");
  return base64_of(read_file(signature));
}

// The signal is an empty file beside the record: for "starfall" it is played/starfall.json.quit.
void World::end_game(const std::string& game) const { write_file(record(game).string() + ".quit", ""); }

std::size_t World::requests(const std::string& method, const std::string& prefix) const {
  return service_->requests(method, prefix).size();
}

}  // namespace quarvel::e2e
