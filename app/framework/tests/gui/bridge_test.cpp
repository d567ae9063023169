// The page's framework interface end to end: calls through the real bridge from a test page.
#include <gtest/gtest.h>

#include <mutex>

#include "harness.hpp"

namespace quarvel::framework::testing {
namespace {

WindowSettings visible_main() {
  WindowSettings window;
  window.visible = true;
  return window;
}

// The page script collects the answers in one object and reports it at the end. A refused call is
// stored as its rejection value, so results and errors can be checked side by side below.
TEST(Bridge, CommandsAnswerEachPromiseOnce) {
  // Guards the list between the opener callback, which fills it, and the check at the end.
  std::mutex mutex;
  std::vector<std::string> opened;
  auto outcome = run_page(
      test_context(R"JS(
(async () => {
  const r = {};
  r.frozen = Object.isFrozen(q);
  r.keys = Object.keys(q).sort();
  r.version = await q.invoke('plugin:app|version');
  r.echo = await q.invoke('echo', { a: 1, b: [true, null] });
  r.noArgs = await q.invoke('echo');
  r.later = await q.invoke('later');
  r.twice = await q.invoke('twice');
  r.fails = await refusal(q.invoke('fails'));
  r.notFound = await refusal(q.invoke('no_such_command'));
  r.dropped = await refusal(q.invoke('dropped'));
  r.badArgs = await refusal(q.invoke('echo', 5));
  r.mailto = await q.invoke('plugin:opener|open_url', { url: 'mailto:someone@example.com' });
  r.https = await q.invoke('plugin:opener|open_url', { url: 'https://example.com/a' });
  r.file = await refusal(q.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
  r.withProgram = await refusal(q.invoke('plugin:opener|open_url', { url: 'ftp://x', with: 'firefox' }));
  r.reveal = await q.invoke('plugin:opener|reveal_item_in_dir', { paths: ['/tmp'] });
  r.revealMissing = await refusal(q.invoke('plugin:opener|reveal_item_in_dir', { paths: ['/no/such/path'] }));
  r.convert = q.convertPath('picture/ab.c-d_e', 'qvrl');
  r.visible = await q.invoke('plugin:window|is_visible');
  r.title = await q.invoke('plugin:window|title');
  r.minimized = await q.invoke('plugin:window|is_minimized');
  r.closable = await q.invoke('plugin:window|is_closable');
  r.windows = await q.invoke('plugin:window|get_all_windows');
  let evalRefused = false;
  try { eval('1'); } catch (e) { evalRefused = true; }
  r.evalRefused = evalRefused;
  await report(r);
})().catch((e) => report({ error: String(e) }));
)JS",
                   visible_main()),
      [&](Builder& builder) {
        // Records the target and reports success, so no program is started for the opened
        // addresses.
        builder.opener({[&](const std::string& target, const std::optional<std::string>&) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          opened.push_back(target);
          return {};
        }});
      });
  ASSERT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.report) << "no report";
  const auto& r = *outcome.report;
  // The script's catch reports an error member, which would otherwise appear as many missing
  // values.
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["frozen"], true);
  // The page sorts the keys, so their order in the object does not matter, but an added or removed
  // function does.
  EXPECT_EQ(r["keys"], Json::parse(R"(["convertPath","dropCallback","dropListener","invoke","registerCallback"])"));
  EXPECT_EQ(r["version"], "0.1.0");
  EXPECT_EQ(r["echo"], Json::parse(R"({"a":1,"b":[true,null]})"));
  // A call without arguments reaches the command as an empty object, not as null.
  EXPECT_EQ(r["noArgs"], Json::object());
  EXPECT_EQ(r["later"], "later");
  // A promise settles once, so a single value has to come back here.
  EXPECT_EQ(r["twice"], 1);
  // The command's error object reaches the page with its structure, not flattened to text.
  EXPECT_EQ(r["fails"], Json::parse(R"({"code":"io","message":"x"})"));
  EXPECT_EQ(r["notFound"], "Command no_such_command not found");
  // A command that gives up its responder still rejects the promise, so the page does not wait
  // forever.
  EXPECT_EQ(r["dropped"], "command dropped ended without an answer");
  EXPECT_EQ(r["badArgs"], "invalid args `args` for command `echo`: the arguments are no object");
  // A command that succeeds without a value resolves to null.
  EXPECT_EQ(r["mailto"], nullptr);
  EXPECT_EQ(r["https"], nullptr);
  // The scope of the opener lists mailto, tel, http and https patterns, so file and ftp addresses
  // are refused.
  EXPECT_EQ(r["file"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(r["withProgram"], "Not allowed to open url ftp://x with firefox");
  EXPECT_EQ(r["reveal"], nullptr);
  EXPECT_EQ(r["revealMissing"], "the path /no/such/path does not exist");
  // The slash is escaped as %2F, which keeps the whole path in one segment; dot, dash and
  // underscore stay as they are.
  EXPECT_EQ(r["convert"], "qvrl://localhost/picture%2Fab.c-d_e");
  EXPECT_EQ(r["visible"], true);
  EXPECT_EQ(r["title"], "Quarvel test");
  EXPECT_EQ(r["minimized"], false);
  EXPECT_EQ(r["closable"], true);
  EXPECT_EQ(r["windows"], Json::array({"main"}));
  // eval throws when the content policy lacks 'unsafe-eval', so this shows that a policy is in
  // force for the page.
  EXPECT_EQ(r["evalRefused"], true);
  std::lock_guard lock(mutex);
  // The last entry comes from revealing /tmp, which opens its parent folder. The refused addresses
  // and the missing path are absent, so they were stopped before the opener was called.
  EXPECT_EQ(opened, (std::vector<std::string>{"mailto:someone@example.com", "https://example.com/a", "file:///"}));
}

// Table of framework commands outside the grants, and key spellings that match none.
TEST(Bridge, GateRefusesWhatTheTableDoesNotGrant) {
  // The list mixes commands that are not granted, unknown plugins, wrong letter case and keys with
  // no command after the bar. They are expected to get the same wording, so the answer does not
  // tell which of them exist.
  auto outcome = run_page(test_context(R"JS(
(async () => {
  const names = ['plugin:updater|check', 'plugin:updater|install', 'plugin:autostart|enable',
    'plugin:autostart|is_enabled', 'plugin:opener|open_path', 'plugin:app|exit', 'plugin:window|close',
    'plugin:window|set_title', 'plugin:window|set_size', 'plugin:webview|create_webview', 'plugin:App|version',
    'plugin:app|Version', 'plugin:app', 'plugin:app|', 'plugin:nothing|at_all'];
  const r = {};
  for (const name of names) r[name] = await refusal(q.invoke(name, {}));
  r.granted = await refusal(q.invoke('plugin:menu|new', {}));
  await report(r);
})().catch((e) => report({ error: String(e) }));
)JS"));
  ASSERT_TRUE(outcome.report);
  // The page uses the command as the member name, so the expected text can be built from it.
  for (const auto& [name, answer] : outcome.report->items()) {
    if (name == "granted") continue;
    EXPECT_EQ(answer, "Command " + name + " not allowed by ACL");
  }
  // This command passes the gate because the table grants it, and fails afterwards with a
  // different message because nothing here carries it out.
  EXPECT_EQ((*outcome.report)["granted"], "Command plugin:menu|new is not available in this program");
}

// Arguments of the wrong JSON type are refused with a text, never taken for granted.
TEST(Bridge, MistypedFrameworkArgumentsAreRefused) {
  // Each entry pairs a command with one argument of the wrong type. The dialog plugin is switched
  // on so that its calls get as far as the argument check.
  auto outcome = run_page(test_context(R"JS(
(async () => {
  const calls = {
    label: ['plugin:window|title', { label: 5 }],
    kind: ['plugin:event|emit_to', { event: 'x', target: { kind: 1 } }],
    targetLabel: ['plugin:event|emit_to', { event: 'x', target: { kind: 'AnyLabel', label: [] } }],
    nullOptions: ['plugin:dialog|open', { options: null }],
    numberOptions: ['plugin:dialog|open', { options: 5 }],
    directory: ['plugin:dialog|open', { options: { directory: 'yes' } }],
    title: ['plugin:dialog|save', { options: { title: 7 } }],
  };
  const r = {};
  for (const [name, [cmd, args]] of Object.entries(calls)) r[name] = await refusal(q.invoke(cmd, args));
  r.labelNull = await q.invoke('plugin:window|title', { label: null });
  await report(r);
})().catch((e) => report({ error: String(e) }));
)JS"),
                          [](Builder& builder) { builder.dialog(); });
  // A dialog opened by mistake would wait for a user and end up here as a timeout.
  ASSERT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.report);
  const auto& r = *outcome.report;
  EXPECT_EQ(r["label"], "invalid args `label` for command `plugin:window|title`: expected a string");
  // A kind that is no string and, in the next line, a label that is no string give different
  // texts, though both name the whole target argument.
  EXPECT_EQ(r["kind"], "invalid args `target` for command `plugin:event|emit_to`: expected a target with a kind");
  EXPECT_EQ(r["targetLabel"], "invalid args `target` for command `plugin:event|emit_to`: expected a target with a label");
  // Null is not accepted as missing options, unlike the null label at the end of this test.
  EXPECT_EQ(r["nullOptions"], "invalid args `options` for command `plugin:dialog|open`: expected an object");
  EXPECT_EQ(r["numberOptions"], "invalid args `options` for command `plugin:dialog|open`: expected an object");
  // For a wrong member the message names the argument that holds it and then the member itself.
  EXPECT_EQ(r["directory"], "invalid args `options` for command `plugin:dialog|open`: `directory` must be a boolean");
  EXPECT_EQ(r["title"], "invalid args `options` for command `plugin:dialog|save`: `title` must be a string");
  // A null label counts as not given, so the title of the calling window comes back.
  EXPECT_EQ(r["labelNull"], "Quarvel test");
}

TEST(Bridge, EventsReachTheCallbackUntilDropped) {
  // Delivery is separate from the answer to emit, so the page polls up to 100 times at 20 ms,
  // about two seconds. The last emit comes after the listener was dropped, and the 300 ms pause
  // gives a wrong delivery time to arrive before the report.
  auto outcome = run_page(test_context(R"JS(
(async () => {
  const got = [];
  const handler = q.registerCallback((message) => got.push(message), false);
  const id = await q.invoke('plugin:event|listen', { event: 'tick', target: { kind: 'Any' }, handler });
  await q.invoke('emit', { event: 'tick', payload: { n: 1 } });
  await q.invoke('emit', { event: 'other', payload: { n: 0 } });
  for (let i = 0; i < 100 && got.length < 1; i++) await sleep(20);
  await q.invoke('plugin:event|emit', { event: 'tick', payload: 'from page' });
  for (let i = 0; i < 100 && got.length < 2; i++) await sleep(20);
  q.dropListener('tick', id);
  const unlisten = await q.invoke('plugin:event|unlisten', { event: 'tick', eventId: id });
  await q.invoke('emit', { event: 'tick', payload: { n: 2 } });
  await sleep(300);
  const missing = await refusal(q.invoke('plugin:event|listen', { target: { kind: 'Any' }, handler }));
  await report({ got, id, unlisten, missing });
})().catch((e) => report({ error: String(e) }));
)JS"));
  ASSERT_TRUE(outcome.report);
  const auto& r = *outcome.report;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  ASSERT_TRUE(r["id"].is_number());
  // The id is assigned at run time, so the expected messages are built from the reported one.
  auto id = r["id"];
  // Exactly two messages in this order: the one from the test command and the one the page emitted
  // itself. The "other" event and the one after unlistening must be missing.
  EXPECT_EQ(r["got"], (Json::array({Json{{"event", "tick"}, {"id", id}, {"payload", {{"n", 1}}}},
                                    Json{{"event", "tick"}, {"id", id}, {"payload", "from page"}}})));
  EXPECT_EQ(r["unlisten"], nullptr);
  // The target and the handler of this call are valid, so the missing event name is the sole
  // cause.
  EXPECT_EQ(r["missing"],
            "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event");
}

// Arguments nest at most 512 deep; a message far deeper is refused and the window goes on.
TEST(Bridge, DeeplyNestedMessagesAreRefused) {
  // Writes the message text by hand and posts it straight to the message handler, which makes the
  // raw answer with ok or refused visible. The deepest payload goes first, and the echo afterwards
  // shows that the bridge still works.
  auto outcome = run_page(test_context(R"JS(
(async () => {
  const channel = window.webkit.messageHandlers.__quarvel_ipc__;
  const emit = async (depth) => JSON.parse(await channel.postMessage(
      '{"cmd":"plugin:event|emit","args":{"event":"deep","payload":' + '['.repeat(depth) + ']'.repeat(depth) + '}}'));
  const got = [];
  const handler = q.registerCallback((message) => got.push(message.payload), false);
  await q.invoke('plugin:event|listen', { event: 'deep', target: { kind: 'Any' }, handler });
  const r = {};
  for (const depth of [100000, 513, 512]) r[depth] = await emit(depth);
  r.after = await q.invoke('echo', { a: 1 });
  for (let i = 0; i < 100 && got.length < 1; i++) await sleep(20);
  r.delivered = got.map((payload) => {
    let depth = 0;
    for (let v = payload; Array.isArray(v); v = v[0]) depth++;
    return depth;
  });
  await report(r);
})().catch((e) => report({ error: String(e) }));
)JS"));
  ASSERT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.report) << "no report";
  const auto& r = *outcome.report;
  ASSERT_FALSE(r.contains("error")) << r.dump();
  const Json refused = {{"refused", "invalid args `args` for command `plugin:event|emit`: the arguments nest deeper "
                                    "than 512 levels"}};
  // JavaScript turns the numbers used as member names into strings.
  EXPECT_EQ(r["100000"], refused);
  EXPECT_EQ(r["513"], refused);
  // 512 nested arrays pass and 513 do not, so the arguments object around the payload is not
  // counted as a level.
  EXPECT_EQ(r["512"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["after"], Json({{"a", 1}}));
  // The page counts the levels again: "[[]]" would give 2. One entry of 512 shows that the payload
  // arrived whole and that the refused messages were not emitted.
  EXPECT_EQ(r["delivered"], Json::array({512}));
}

// A listener that throws keeps the event from nobody else.
TEST(Bridge, ThrowingListenerLeavesTheOthersTheirEvents) {
  // The throwing callback is registered before the other one. The payload doubles as the number of
  // messages expected so far, so the loop waits for the first event before it sends the second.
  auto outcome = run_page(test_context(R"JS(
(async () => {
  const got = [];
  const thrower = q.registerCallback(() => { throw new Error('listener failed'); }, false);
  const keeper = q.registerCallback((message) => got.push(message.payload), false);
  await q.invoke('plugin:event|listen', { event: 'tick', target: { kind: 'Any' }, handler: thrower });
  await q.invoke('plugin:event|listen', { event: 'tick', target: { kind: 'Any' }, handler: keeper });
  for (const payload of [1, 2]) {
    await q.invoke('emit', { event: 'tick', payload });
    for (let i = 0; i < 100 && got.length < payload; i++) await sleep(20);
  }
  await report({ got });
})().catch((e) => report({ error: String(e) }));
)JS"));
  ASSERT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.report);
  // Both events arrive, so the exception neither stops the current delivery nor spoils the next.
  EXPECT_EQ((*outcome.report)["got"], Json::array({1, 2}));
}

TEST(Bridge, NavigationNewWindowsAndDropsNeverReplaceThePage) {
  // Tries window.open, a link with a new window as its target, and three assignments to location:
  // a foreign origin, a registered scheme and a file. The pause after each assignment gives the
  // navigation time to happen if it were let through.
  auto outcome = run_page(test_context(R"JS(
(async () => {
  const r = {};
  r.opened = window.open('quarvel://localhost/index.html') === null;
  const link = document.createElement('a');
  link.href = 'https://example.com/'; link.target = '_blank';
  document.body.appendChild(link); link.click();
  sessionStorage.setItem('alive', 'yes');
  for (const target of ['http://127.0.0.1:9/', 'qvrl://localhost/picture%2Fok', 'file:///etc/hostname']) {
    location.href = target;
    await sleep(400);
  }
  r.still = location.href;
  await report(r);
})().catch((e) => report({ error: String(e) }));
)JS"));
  ASSERT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.report);
  // window.open returns null because on_create supplies no view.
  EXPECT_EQ((*outcome.report)["opened"], true);
  // A successful navigation would have ended the script, so the report arriving at all is part of
  // the proof. The qvrl address is refused as a document even though that scheme may supply
  // images.
  EXPECT_EQ((*outcome.report)["still"], "quarvel://localhost/index.html");
}

TEST(Bridge, ImageSchemeAnswers200And404) {
  // The helper resolves on load and on error alike, so a broken image cannot keep the report from
  // being sent.
  auto outcome = run_page(test_context(R"JS(
const load = (src) => new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve('loaded ' + img.naturalWidth);
  img.onerror = () => resolve('failed');
  img.src = src;
});
(async () => {
  await report({
    ok: await load(q.convertPath('picture/ok', 'qvrl')),
    missing: await load(q.convertPath('picture/missing', 'qvrl')),
    outside: await load('http://127.0.0.1:9/x.png'),
    data: await load('data:image/gif;base64,R0lGODlhAQABAAAAACw='),
  });
})().catch((e) => report({ error: String(e) }));
)JS"));
  ASSERT_TRUE(outcome.report);
  // The number is the natural width, so the image was decoded and not merely fetched.
  EXPECT_EQ((*outcome.report)["ok"], "loaded 1");
  // A 404 from the scheme handler reaches the page as the image's error event.
  EXPECT_EQ((*outcome.report)["missing"], "failed");
  EXPECT_EQ((*outcome.report)["outside"], "failed");
}

TEST(Bridge, OtherWindowLabelGetsNoFrameworkCommand) {
  // The grants name the window "main" alone. Under another label the framework command is refused,
  // while the application's own echo command, which is not subject to the table, still answers.
  WindowSettings window;
  window.label = "other";
  auto outcome = run_page(test_context(R"JS(
(async () => {
  await report({ version: await refusal(q.invoke('plugin:app|version')), own: await q.invoke('echo', { x: 1 }) });
})().catch((e) => report({ error: String(e) }));
)JS",
                                       window));
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ((*outcome.report)["version"], "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ((*outcome.report)["own"], (Json{{"x", 1}}));
}

TEST(Bridge, WindowStartsHiddenAndSetupRunsFirst) {
  bool setup_ran = false;
  // Starts as true so that the check below fails if setup does not run or finds the window
  // visible.
  bool visible_at_setup = true;
  std::vector<RunEvent> events;
  WindowSettings hidden;
  hidden.visible = false;
  auto context = test_context(R"JS(
(async () => { await report({ visible: await q.invoke('plugin:window|is_visible') }); })();
)JS",
                              hidden);
  // Declared outside the block, so the results remain after the application and the builder are
  // destroyed at its end.
  Outcome outcome;
  {
    Builder builder;
    builder.setup([&](const App& app) {
      setup_ran = true;
      visible_at_setup = app.window("main")->is_visible();
    });
    builder.invoke_handler([&](const App& app, Invocation& call) {
      // Returning false says that this handler does not know the command.
      if (call.command != "report") return false;
      outcome.report = call.args["value"];
      // The answer is given before exit is called, so the page's promise is settled first.
      call.responder.resolve(nullptr);
      // Any value other than 0 would do; it has to come back from run as the exit code.
      app.exit(7);
      return true;
    });
    // argv has to be writable and end with null; static storage keeps it valid for as long as the
    // toolkit may refer to it.
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    auto app = builder.build(std::move(context), 1, argv);
    ASSERT_TRUE(app);
    outcome.exit_code = app->run([&](const App&, RunEvent event) { events.push_back(event); });
  }
  EXPECT_TRUE(setup_ran);
  EXPECT_FALSE(visible_at_setup);
  ASSERT_TRUE(outcome.report);
  // The page loads and runs its script although the window is hidden.
  EXPECT_EQ((*outcome.report)["visible"], false);
  EXPECT_EQ(outcome.exit_code, 7);
  // Compares the whole list, so a repeated or additional event fails as well as a wrong order.
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::Exiting}));
}

}  // namespace
}  // namespace quarvel::framework::testing
