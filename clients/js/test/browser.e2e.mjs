// The client and the demo page in headless Chromium, served from their own origin, against real
// servers over loopback: the vardex3 program (with the private MariaDB of the test command and a
// PAM test folder; left out only when no MariaDB is at hand), and the framework's stand-in server
// (tests/http/browser_client_server), which also runs the ORM verbs the program's groups may not.
//
// Environment: VARDEX_BUILD_DIR (default <repo>/build), CHROMIUM (default /usr/bin/chromium),
// VARDEX_TEST_DB_* (the private MariaDB, for the program), VARDEX_JS_DIRECTORY_USER and
// VARDEX_JS_DIRECTORY_PASSWORD (a directory user the program's credential check accepts).
// Screenshots go to <build>/artifacts/js/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repo = fileURLToPath(new URL("../../..", import.meta.url));
const clientDir = fileURLToPath(new URL("..", import.meta.url));
const build = process.env.VARDEX_BUILD_DIR ?? join(repo, "build");
const artifacts = join(build, "artifacts", "js");
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const runId = Date.now().toString(36);
// The servers run with the default passwords of the default accounts and the login account.
const DEFAULT_PASSWORD = "plimtoq";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts a process; `ready` resolves with the port it prints as "port N" (or null when it ends
// or stays silent for `timeoutMs`).
function start(command, args, options = {}, timeoutMs = 30000) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
  let output = "";
  const ready = new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), timeoutMs);
    const onData = (data) => {
      output += data;
      const match = /^port (\d+)$/m.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", (data) => (output += data));
    child.on("exit", () => {
      clearTimeout(timer);
      resolve(null);
    });
    child.on("error", () => resolve(null));
  });
  return { child, ready, output: () => output };
}

// Asks a process to stop with a console line, then by signal.
async function stop(process) {
  if (!process || process.child.exitCode !== null || process.child.signalCode !== null) return;
  const exited = new Promise((resolve) => process.child.once("exit", resolve));
  process.child.stdin.end("\n");
  if (await Promise.race([exited.then(() => true), sleep(15000).then(() => false)])) return;
  process.child.kill("SIGTERM");
  if (await Promise.race([exited.then(() => true), sleep(5000).then(() => false)])) return;
  process.child.kill("SIGKILL");
}

async function answers(url, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    try {
      const answer = await fetch(url);
      if (answer.status === 200) return true;
    } catch {
      // not listening yet
    }
    await sleep(250);
  }
  return false;
}

// The program on a free port with the private MariaDB; null (and why) when it cannot serve.
async function startProgram() {
  const program = join(build, "vardex3");
  if (!existsSync(program)) return { reason: `${program} is missing`, fatal: true };
  const db = process.env;
  if (!db.VARDEX_TEST_DB_PORT) return { reason: "no private MariaDB (VARDEX_TEST_DB_PORT unset)" };
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), "vardex-js-"));
  writeFileSync(join(dir, "tarkun.ini"), "[server]\ndomain=vardex-test\n", { mode: 0o600 });
  // The program's tables start empty, so that its default accounts are created as documented.
  const sql = spawnSync(
    "mariadb",
    ["-h", db.VARDEX_TEST_DB_HOST ?? "127.0.0.1", "-P", db.VARDEX_TEST_DB_PORT, "-u", db.VARDEX_TEST_DB_USER ?? "test",
      db.VARDEX_TEST_DB_NAME ?? "test", "-e", "DROP TABLE IF EXISTS People, SQLAuthUser, SQLAuthGroup"],
    { env: { ...process.env, MYSQL_PWD: db.VARDEX_TEST_DB_PASSWORD ?? "" }, encoding: "utf8" },
  );
  if (sql.status !== 0) return { reason: `cannot reset the program's tables: ${sql.stderr || sql.error}`, fatal: true };
  // A PAM folder with test users for the directory check, when the project can write one.
  const pamScript = join(repo, "scripts", "test-pam-service.sh");
  let directory = null;
  const pamEnv = {};
  if (existsSync(pamScript)) {
    const pam = spawnSync("bash", [pamScript, join(dir, "pam"), "alice", "wonder1"], { encoding: "utf8" });
    if (pam.status !== 0) return { reason: `cannot write the PAM test folder: ${pam.stderr}`, fatal: true };
    pamEnv.VARDEX_PAM_CONFDIR = join(dir, "pam");
    directory = { user: "alice", password: "wonder1" };
  }
  // Only the settings below: none of the caller's VARDEX_ variables but the test ones.
  const inherited = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !k.startsWith("VARDEX_") || k.startsWith("VARDEX_TEST_")),
  );
  const env = {
    ...inherited,
    ...pamEnv,
    VARDEX_DB3_FILE: join(dir, "vardex3.db3"),
    VARDEX_KEY_FILE: join(dir, "tarkun.ini"),
    VARDEX_PORT: String(port),
    VARDEX_DB_SERVER: `${db.VARDEX_TEST_DB_HOST ?? "127.0.0.1"}:${db.VARDEX_TEST_DB_PORT}`,
    VARDEX_DB_NAME: db.VARDEX_TEST_DB_NAME ?? "test",
    VARDEX_DB_USER: db.VARDEX_TEST_DB_USER ?? "test",
    VARDEX_DB_PASSWORD: db.VARDEX_TEST_DB_PASSWORD ?? "",
    VARDEX_THREADS: "8",
    VARDEX_LOG_CONSOLE: "off",
  };
  const proc = start(program, [], { cwd: dir, env });
  const base = `http://127.0.0.1:${port}`;
  // Start-up is complete once the banner is out (or the program has ended).
  const end = Date.now() + 60000;
  while (Date.now() < end && proc.child.exitCode === null && !proc.output().includes("Press [Enter]")) {
    await sleep(100);
  }
  if (proc.child.exitCode !== null || !(await answers(`${base}/root/TimeStamp`, 10000))) {
    await stop(proc);
    rmSync(dir, { recursive: true, force: true });
    return { reason: `vardex3 did not serve HTTP: ${proc.output().slice(-2000)}`, fatal: true };
  }
  return { base, proc, dir, directory };
}

async function startStandIn() {
  const binary = join(build, "tests", "browser_client_server");
  if (!existsSync(binary)) return { reason: `${binary} is missing` };
  const proc = start(binary, ["0"]);
  const port = await proc.ready;
  if (!port) {
    await stop(proc);
    return { reason: `the stand-in server did not start: ${proc.output()}` };
  }
  return { base: `http://127.0.0.1:${port}`, proc };
}

let browser;
let demo;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  demo = start(process.execPath, [join(clientDir, "demo", "serve.mjs"), "0"]);
  const port = await demo.ready;
  assert.ok(port, `demo server did not start: ${demo.output()}`);
  demo.base = `http://127.0.0.1:${port}`;
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Root in a container has no user namespaces for Chromium's sandbox.
    args: ["--no-sandbox", "--disable-dev-shm-usage"],
  });
});

after(async () => {
  await browser?.close();
  if (demo) demo.child.kill("SIGTERM");
});

async function openDemo(server, viewport = { width: 1100, height: 900 }) {
  const page = await browser.newPage({ viewport });
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
  await page.goto(`${demo.base}/demo/index.html?server=${encodeURIComponent(server)}`);
  page.problems = problems;
  return page;
}

async function logOnDemo(page, user, password) {
  await page.fill("#user", user);
  await page.fill("#password", password);
  await page.click("#logon");
  await page.waitForFunction(
    (name) => document.getElementById("session").textContent === `Logged on as ${name}` ||
      document.getElementById("status").classList.contains("error"),
    user,
  );
  assert.equal(await page.textContent("#session"), `Logged on as ${user}`, await page.textContent("#status"));
}

// Runs `body(module, server, ...args)` inside the demo page, where the module is loaded
// cross-origin from the demo's own server.
function inPage(page, server, body, ...args) {
  return page.evaluate(
    async ([source, server, args]) => {
      const module = await import("/vardex.js");
      const fn = new Function(`return (${source})`)();
      try {
        return { ok: await fn(module, server, ...args) };
      } catch (e) {
        return { error: { name: e.name, status: e.status, errorText: e.errorText, message: e.message, sessionExpired: e.sessionExpired } };
      }
    },
    [body.toString(), server, args],
  );
}

function defineSuite(name, startServer, features) {
  describe(name, () => {
    let server;
    before(async () => {
      server = await startServer();
    });
    after(async () => {
      await stop(server?.proc);
      if (server?.dir) rmSync(server.dir, { recursive: true, force: true });
    });
    const needServer = (t) => {
      if (!server?.base) {
        // The program may be left out only where no private MariaDB is at hand.
        assert.ok(features.optional && !server?.fatal, server?.reason ?? "no server");
        t.skip(server?.reason ?? "no server");
        return false;
      }
      return true;
    };

    test("the default User saves and finds a person on the demo page", async (t) => {
      if (!needServer(t)) return;
      const page = await openDemo(server.base);
      try {
        await logOnDemo(page, "User", DEFAULT_PASSWORD);
        const userid = `js${runId}a`;
        await page.fill("#p-userid", userid);
        await page.fill("#p-name", 'Ada "Quote" Back\\slash');
        await page.fill("#p-email", "ada@example.org");
        await page.click("#save");
        await page.waitForFunction((u) => document.getElementById("status").textContent.includes(u), userid);
        assert.equal(await page.textContent("#status"), `Saved ${userid}.`);
        // A second person with the same prefix, then an update of the first.
        await page.fill("#p-userid", `js${runId}b`);
        await page.fill("#p-name", "Grace");
        await page.fill("#p-email", "");
        await page.click("#save");
        await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Saved js"));
        await page.fill("#p-userid", userid);
        await page.fill("#p-name", 'Ada "Quote" Back\\slash');
        await page.fill("#p-email", "ada@example.net");
        await page.click("#save");
        await page.waitForFunction((u) => document.getElementById("status").textContent === `Saved ${u}.`, userid);

        await page.fill("#stub", `js${runId}`);
        await page.click("#search");
        await page.waitForFunction(() => / found\.$/.test(document.getElementById("status").textContent));
        const rows = await page.$$eval("#results tbody tr", (trs) =>
          trs.map((tr) => [...tr.cells].map((td) => td.textContent)),
        );
        assert.deepEqual(
          rows.map((r) => r.slice(1)).sort(),
          [
            [userid, 'Ada "Quote" Back\\slash', "ada@example.net", "User"],
            [`js${runId}b`, "Grace", "", "User"],
          ],
        );
        assert.equal(await page.textContent("#status"), "2 people found.");
        await page.screenshot({ path: join(artifacts, `${features.tag}-search.png`), fullPage: true });
        await page.setViewportSize({ width: 390, height: 844 });
        await page.screenshot({ path: join(artifacts, `${features.tag}-search-phone.png`), fullPage: true });

        await page.fill("#stub", `js${runId}zz`);
        await page.click("#search");
        await page.waitForFunction(() => document.getElementById("status").textContent === "0 people found.");
        assert.deepEqual(page.problems, []);
      } finally {
        await page.close();
      }
    });

    test("a table the group may not read answers 405; a wrong password 403", async (t) => {
      if (!needServer(t)) return;
      const page = await openDemo(server.base);
      try {
        const refused = await inPage(page, server.base, async ({ connect }, base, password) => {
          const client = connect(base);
          await client.logon("User", password);
          const groups = await client.list("AuthGroup", { select: "ID,Ident" });
          const users = await client.list("AuthUser", { select: "*" });
          try {
            await client.list("People");
          } catch (e) {
            return { groups: groups.map((g) => g.Ident), users, status: e.status, text: e.errorText, loggedOn: client.loggedOn };
          }
          return { groups, status: 200 };
        }, DEFAULT_PASSWORD);
        assert.ok(refused.ok, JSON.stringify(refused.error));
        assert.equal(refused.ok.status, 405);
        assert.ok(refused.ok.groups.includes("User"), JSON.stringify(refused.ok.groups));
        assert.equal(refused.ok.loggedOn, true);
        // Readable user rows never carry a password hash.
        assert.ok(refused.ok.users.some((u) => u.LogonName === "User"), JSON.stringify(refused.ok.users));
        for (const u of refused.ok.users) assert.equal(u.PasswordHashHexa, "", u.LogonName);

        const wrong = await inPage(page, server.base, ({ connect }, base) => connect(base).logon("User", "not-the-password"));
        assert.equal(wrong.error?.status, 403);
        assert.equal(wrong.error?.errorText, "Authentication Failed: Invalid password (3)");

        const closed = await inPage(page, server.base, async ({ connect }, base, password) => {
          const a = connect(base);
          await a.logon("User", password);
          await a.logout();
          return a.loggedOn;
        }, DEFAULT_PASSWORD);
        assert.deepEqual(closed, { ok: false });

        // A session the server no longer has is reported as expired, and the client forgets it.
        const expired = await inPage(page, server.base, async ({ connect }, base, password) => {
          const c = connect(base);
          await c.logon("User", password);
          await c.request("GET", `root/auth?UserName=User&Session=${c.sessionId}`);
          try {
            await c.list("AuthGroup");
          } catch (e) {
            return { status: e.status, text: e.errorText, expired: e.sessionExpired, loggedOn: c.loggedOn };
          }
          return "still served";
        }, DEFAULT_PASSWORD);
        assert.deepEqual(expired, {
          ok: { status: 403, text: "Authentication Failed: Invalid signature (0)", expired: true, loggedOn: false },
        });
      } finally {
        await page.close();
      }
    });

    test("every ORM verb and a batch, cross-origin", { skip: features.verbs ? false : features.verbsSkip }, async (t) => {
      if (!needServer(t)) return;
      const page = await openDemo(server.base);
      try {
        const result = await inPage(page, server.base, async ({ connect }, base, password, tag) => {
          const c = connect(base);
          const steps = {};
          // Each step's name goes with its error.
          const step = async (name, action) => {
            try {
              steps[name] = await action();
            } catch (e) {
              e.errorText = `${name}: ${e.errorText ?? e.message}`;
              throw e;
            }
          };
          await step("logon", () => c.logon("Admin", password).then((u) => u.logonName));
          await step("id", () => c.post("People", { userid: `${tag}v`, name: "Verb" }));
          const id = steps.id;
          await step("put", () => c.put("People", id, { name: "Verb 2" }));
          await step("read", async () => (await c.get("People", id)).name);
          await step("lock", async () => (await c.lock("People", id)).name);
          await step("unlock", () => c.unlock("People", id));
          await step("list", async () =>
            (await c.get("People", { select: "ID,name", where: `userid='${tag}v'` })).map((r) => r.name));
          await step("batch", () => c.batch(["POST@People", { userid: `${tag}w`, name: "B" }, "DELETE@People", id]));
          await step("after", () => c.list("People", { where: `userid='${tag}v'` }));
          await step("deleted", () => c.delete("People", steps.batch[0]));
          await step("logout", () => c.logout());
          return steps;
        }, DEFAULT_PASSWORD, `js${runId}`);
        assert.ok(result.ok, JSON.stringify(result.error));
        const s = result.ok;
        assert.ok(s.id > 0);
        assert.equal(s.put, true);
        assert.equal(s.read, "Verb 2");
        assert.equal(s.lock, "Verb 2");
        assert.equal(s.unlock, true);
        assert.deepEqual(s.list, ["Verb 2"]);
        assert.equal(s.batch.length, 2);
        assert.ok(s.batch[0] > s.id);
        assert.equal(s.batch[1], 200);
        assert.deepEqual(s.after, []);
        assert.equal(s.deleted, true);
      } finally {
        await page.close();
      }
    });

    test("the login account submits a directory user's sealed credentials; that user logs on", async (t) => {
      if (!needServer(t)) return;
      if (!features.directory) return t.skip(features.directorySkip);
      const user = process.env.VARDEX_JS_DIRECTORY_USER ?? server.directory?.user;
      const password = process.env.VARDEX_JS_DIRECTORY_PASSWORD ?? server.directory?.password;
      if (!user || !password) {
        return t.skip("no directory user (no PAM test folder, VARDEX_JS_DIRECTORY_USER unset)");
      }
      const page = await openDemo(server.base);
      try {
        await page.fill("#login-user", "Zuvologin");
        await page.fill("#login-password", DEFAULT_PASSWORD);
        await page.fill("#dir-user", user);
        await page.fill("#dir-password", password);
        await page.click("#directory-logon");
        await page.waitForFunction(() => document.getElementById("status").textContent !== "");
        assert.equal(await page.textContent("#status"), `Directory credentials accepted: logged on as ${user}.`);
        assert.equal(await page.textContent("#session"), `Logged on as ${user}`);
        const refused = await inPage(page, server.base, async ({ connect }, base, login, who) => {
          const c = connect(base);
          await c.logon("Zuvologin", login);
          return c.submitDirectoryCredentials(who, "surely-not-the-password", { logon: false });
        }, DEFAULT_PASSWORD, user);
        assert.deepEqual(refused, { ok: false });
      } finally {
        await page.close();
      }
    });
  });
}

defineSuite("stand-in server", startStandIn, {
  tag: "stand-in",
  verbs: true,
  directory: false,
  directorySkip: "the stand-in server has no NetAuth service",
});

defineSuite("vardex3", startProgram, {
  tag: "vardex3",
  optional: true,
  verbs: false,
  verbsSkip: "the program's start-up limits leave no account with every right on People",
  directory: true,
});
