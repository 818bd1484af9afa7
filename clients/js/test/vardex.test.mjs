// The client's pure parts: checksum, hashes, proof, signature (the shared known values), URL
// building, answer forms and error mapping; then the client's requests against a scripted fetch
// that checks proofs and signatures the way the server does.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import sodium from "libsodium-wrappers";
import { readFileSync } from "node:fs";

import {
  VardexError,
  checkId,
  checkName,
  computeProof,
  connect,
  crc32,
  encodeQuery,
  encodeValue,
  errorFromAnswer,
  hashPassword,
  listQuery,
  rowsOf,
  sessionIdOf,
  sessionKey,
  signUrl,
  timestampNow,
} from "../vardex.js";

const vectors = JSON.parse(readFileSync(new URL("./vectors.json", import.meta.url), "utf8"));
const hex = (text) => parseInt(text, 16) >>> 0;

describe("known values shared with the server", () => {
  test("CRC-32, started and continued", () => {
    for (const v of vectors.crc32) {
      assert.equal(crc32(hex(v.seed), v.text).toString(16).padStart(8, "0"), v.crc, v.text);
      assert.equal(crc32(hex(v.seed), new TextEncoder().encode(v.text)), hex(v.crc));
    }
  });

  test("password hash", async () => {
    for (const v of vectors.passwordHash) {
      assert.equal(await hashPassword(v.password, v.prefix), v.hash, `${v.prefix}/${v.password}`);
    }
    const [first] = vectors.passwordHash;
    assert.equal(await hashPassword(first.password), first.hash, "default prefix");
  });

  test("logon proof", async () => {
    for (const v of vectors.proof) {
      const proof = await computeProof(v.root, v.nonce, v.clientNonce, v.logonName, v.passwordHash);
      assert.equal(proof, v.proof, v.logonName);
    }
  });

  test("session key and ID", () => {
    for (const v of vectors.sessionKey) {
      assert.equal(sessionKey(v.result, v.passwordHash), hex(v.key));
      assert.equal(sessionIdOf(v.result), Number(v.result.split("+")[0]));
    }
  });

  test("signed URL", () => {
    for (const v of vectors.signature) {
      assert.equal(signUrl(v.url, v.sessionId, hex(v.key), hex(v.timestamp)), v.signed);
    }
  });
});

describe("time stamp", () => {
  test("is a 32-bit count of 256 ms units that never goes back", () => {
    const a = timestampNow();
    const b = timestampNow();
    assert.ok(Number.isInteger(a) && a >= 0 && a <= 0xffffffff);
    assert.ok(b >= a);
  });
});

describe("URL building", () => {
  test("values are encoded so that fetch() leaves them as signed", () => {
    const cases = [
      ["abc-_.~09", "abc-_.~09"],
      ["name='x'", "name%3D%27x%27"],
      ["a b&c?d#e/f+g", "a%20b%26c%3Fd%23e%2Ff%2Bg"],
      ["!*()", "%21%2A%28%29"],
      ["é", "%C3%A9"],
      ["ab%", "ab%25"],
      [12, "12"],
    ];
    for (const [value, encoded] of cases) {
      assert.equal(encodeValue(value), encoded);
      // The URL parser, as fetch() runs it, must not change the query.
      const url = new URL(`http://h/root/People?where=${encodeValue(value)}`);
      assert.equal(url.search, `?where=${encoded}`);
    }
  });

  test("list parameters", () => {
    assert.equal(listQuery({}), "");
    assert.equal(
      listQuery({ select: "*", where: "userid LIKE 'ab%'", sort: "name", dir: "DESC", startIndex: 20, results: 10 }),
      "select=%2A&where=userid%20LIKE%20%27ab%25%27&sort=name&dir=DESC&startIndex=20&results=10",
    );
    assert.equal(listQuery({ select: "ID", where: undefined, results: null }), "select=ID");
    assert.throws(() => listQuery({ limit: 5 }), /unknown list parameter: limit/);
    assert.equal(encodeQuery({ a: "1", b: undefined, c: "x y" }), "a=1&c=x%20y");
  });

  test("table names and IDs cannot change the path", () => {
    for (const bad of ["", "People/1", "People?where=1", "../auth", "Peo ple", "1People", null, 3]) {
      assert.throws(() => checkName(bad), TypeError, String(bad));
    }
    assert.equal(checkName("People"), "People");
    for (const bad of [0, -1, 1.5, "12a", "01", "", "9223372036854775808", NaN, "1/2"]) {
      assert.throws(() => checkId(bad), TypeError, String(bad));
    }
    assert.equal(checkId(7), "7");
    assert.equal(checkId("9223372036854775807"), "9223372036854775807");
    assert.equal(checkId(12n), "12");
  });

  test("roots", () => {
    assert.throws(() => connect("http://h", "ro ot"), TypeError);
    assert.throws(() => connect("http://h", "root?x"), TypeError);
    assert.equal(connect("http://h/", "api/v1").root, "api/v1");
  });
});

describe("answers", () => {
  test("list rows in both forms", () => {
    const expanded = [{ ID: 1, name: "a" }, { ID: 2, name: "b" }];
    assert.deepEqual(rowsOf(expanded), expanded);
    assert.deepEqual(rowsOf({ fieldCount: 2, values: ["ID", "name", 1, "a", 2, "b"], rowCount: 2 }), expanded);
    assert.deepEqual(rowsOf({ fieldCount: 2, rowCount: 0, values: ["ID", "name"] }), []);
    assert.throws(() => rowsOf({ result: 1 }), VardexError);
  });

  test("error bodies", () => {
    const cases = [
      // status, body, signed -> errorCode, errorText, sessionExpired
      [403, '{\r\n"errorCode":403,\r\n"errorText":"Authentication Failed: Invalid signature (0)"\r\n}', true,
        403, "Authentication Failed: Invalid signature (0)", true],
      [403, '{"errorCode":403,"errorText":"Authentication Failed: Invalid signature (0)"}', false,
        403, "Authentication Failed: Invalid signature (0)", false],
      [403, '{"errorCode":403,"errorText":"Authentication Failed: Invalid password (3)"}', false,
        403, "Authentication Failed: Invalid password (3)", false],
      [405, '{"errorCode":405,"errorText":"Method Not Allowed"}', true, 405, "Method Not Allowed", false],
      [500, '{"errorCode":500,"error":{"ClassName":"EORMException","Message":"boom"}}', true, 500, "boom", false],
      [404, "", true, 404, "", false],
      [502, "<html>bad gateway</html>", true, 502, "", false],
    ];
    for (const [status, body, signed, code, text, expired] of cases) {
      const e = errorFromAnswer(status, body, signed);
      assert.ok(e instanceof VardexError && e instanceof Error);
      assert.equal(e.status, status);
      assert.equal(e.errorCode, code);
      assert.equal(e.errorText, text);
      assert.equal(e.sessionExpired, expired, body);
    }
  });
});

// ---------------------------------------------------------------------------------------------
// The client against a scripted server

const sha = (text) => createHash("sha256").update(text).digest("hex");

// Answers like the server: nonce, proof check, signature check over the URL as received, and
// per-route scripted answers. Records every request.
function fakeServer({ root = "root", user = "User", password = "plimtoq", prefix = "quib", routes = {}, users } = {}) {
  const server = { requests: [], sessions: new Map(), nonce: sha("n"), routes };
  const passwords = users ?? { [user]: password };
  const answer = (status, body = "", headers = {}) =>
    new Response(status === 204 ? null : typeof body === "string" ? body : JSON.stringify(body), {
      status,
      headers,
    });
  server.fetch = async (url, init = {}) => {
    const u = new URL(url);
    const path = u.pathname.slice(1) + u.search;
    server.requests.push({ method: init.method, path, body: init.body, headers: init.headers });
    const [target, query = ""] = path.split("?");
    const params = new URLSearchParams(query);
    if (target === `${root}/auth` && !params.has("session_signature")) {
      const user = params.get("UserName");
      if (!Object.hasOwn(passwords, user)) return answer(403, { errorCode: 403, errorText: "Authentication Failed: Unknown user (2)" });
      if (!params.get("ClientNonce")) return answer(200, { result: server.nonce });
      const hash = sha(prefix + passwords[user]);
      const proof = sha(root + server.nonce + params.get("ClientNonce") + user + hash);
      if (params.get("Password") !== proof) {
        return answer(403, { errorCode: 403, errorText: "Authentication Failed: Invalid password (3)" });
      }
      server.opened = (server.opened ?? 0) + 1;
      const salt = `${999 + server.opened}+${sha("k" + server.opened)}`;
      const id = Number(salt.split("+")[0]);
      server.sessions.set(id, crc32(0, salt + hash));
      server.lastUser = user;
      return answer(200, { result: salt, logonid: 3, logonname: user, logondisplay: user, logongroup: 3, timeout: 60 });
    }
    const at = path.lastIndexOf("session_signature=");
    const digits = at < 0 ? "" : path.slice(at + 18);
    const key = server.sessions.get(parseInt(digits.slice(0, 8), 16));
    if (digits.length !== 24 || key === undefined ||
        crc32(crc32(key, digits.slice(8, 16)), path.slice(0, at - 1)) !== parseInt(digits.slice(16), 16)) {
      return answer(403, { errorCode: 403, errorText: "Authentication Failed: Invalid signature (0)" });
    }
    const unsigned = path.slice(0, at - 1);
    if (target === `${root}/auth`) {
      server.sessions.delete(Number(params.get("Session")));
      return answer(200);
    }
    let route = server.routes[`${init.method} ${unsigned}`];
    if (typeof route === "function") route = route(init);
    if (!route) return answer(400, { errorCode: 400, errorText: "Bad Request" });
    return answer(...route);
  };
  return server;
}

describe("client", () => {
  test("logs on, signs every later request and logs out", async () => {
    const server = fakeServer({ routes: { "GET root/People/7": [200, { ID: 7, name: "x" }] } });
    const client = connect("http://127.0.0.1:81/", "root", { fetch: server.fetch });
    const user = await client.logon("User", "plimtoq");
    assert.deepEqual(user, { id: 3, logonName: "User", displayName: "User", groupId: 3, timeoutMinutes: 60 });
    assert.equal(client.loggedOn, true);
    assert.equal(client.sessionId, 1000);
    assert.deepEqual(await client.get("People", 7), { ID: 7, name: "x" });
    await client.logout();
    assert.equal(client.loggedOn, false);
    assert.equal(server.sessions.size, 0, "the server closed the session");
    const paths = server.requests.map((r) => r.path);
    assert.equal(paths[0], "root/auth?UserName=User");
    assert.match(paths[1], /^root\/auth\?UserName=User&Password=[0-9a-f]{64}&ClientNonce=[0-9a-f]{64}$/);
    assert.match(paths[2], /^root\/People\/7\?session_signature=000003e8[0-9a-f]{16}$/);
    assert.match(paths[3], /^root\/auth\?UserName=User&Session=1000&session_signature=[0-9a-f]{24}$/);
  });

  test("keeps neither the password nor its hash", async () => {
    const server = fakeServer({ password: "s3cr3t-pw" });
    const client = connect("http://h", "root", { fetch: server.fetch });
    await client.logon("User", "s3cr3t-pw");
    const seen = JSON.stringify(client) + Object.values(client).map(String).join();
    assert.ok(!seen.includes("s3cr3t-pw"));
    assert.ok(!seen.includes(sha("quibs3cr3t-pw")));
  });

  test("a wrong password or an unknown user is refused and leaves no session", async () => {
    const cases = [
      ["User", "wrong", "Authentication Failed: Invalid password (3)"],
      ["Nobody", "plimtoq", "Authentication Failed: Unknown user (2)"],
    ];
    for (const [user, password, text] of cases) {
      const client = connect("http://h", "root", { fetch: fakeServer().fetch });
      await assert.rejects(client.logon(user, password), (e) => {
        assert.ok(e instanceof VardexError);
        assert.equal(e.status, 403);
        assert.equal(e.errorText, text);
        assert.equal(e.sessionExpired, false);
        return true;
      });
      assert.equal(client.loggedOn, false);
    }
  });

  test("the hash prefix is the server's", async () => {
    const server = fakeServer({ prefix: "zest" });
    const client = connect("http://h", "root", { fetch: server.fetch });
    await assert.rejects(client.logon("User", "plimtoq"), VardexError);
    await client.logon("User", "plimtoq", { hashPrefix: "zest" });
    assert.equal(client.loggedOn, true);
  });

  test("an expired session is reported as such and forgotten", async () => {
    const server = fakeServer({ routes: { "GET root/People/7": [200, { ID: 7 }] } });
    const client = connect("http://h", "root", { fetch: server.fetch });
    await client.logon("User", "plimtoq");
    server.sessions.clear();
    await assert.rejects(client.get("People", 7), (e) => e.sessionExpired === true && e.status === 403);
    assert.equal(client.loggedOn, false);
    // Unsigned now: refused again, but no longer as an expired session.
    await assert.rejects(client.get("People", 7), (e) => e.sessionExpired === false && e.status === 403);
  });

  test("verbs, lists, batches and services", async () => {
    const server = fakeServer({
      routes: {
        "POST root/People": [201, "", { Location: "People/12" }],
        "PUT root/People/12": [200],
        "DELETE root/People/12": [200],
        "LOCK root/People/12": [200, { ID: 12, name: "a" }],
        "UNLOCK root/People/12": [200],
        "GET root/People?select=%2A&where=name%3D%27a%27&results=5": [200, { fieldCount: 2, values: ["ID", "name", 12, "a"], rowCount: 1 }],
        "GET root/People?where=1%3D0": [404, { errorCode: 404, errorText: "Not Found" }],
        "GET root/AuthGroup": [405, { errorCode: 405, errorText: "Method Not Allowed" }],
        "POST root/Batch": [200, [13, 200]],
        "POST root/People/Batch": [200, ["OK"]],
        "POST root/Calculator.SearchPeople": [200, { result: ['{"rows":[]}'] }],
      },
    });
    const client = connect("http://h", "root", { fetch: server.fetch });
    await client.logon("User", "plimtoq");
    assert.equal(await client.post("People", { name: "a" }), 12);
    assert.equal(await client.put("People", 12, { name: "b" }), true);
    assert.deepEqual(await client.lock("People", 12), { ID: 12, name: "a" });
    assert.equal(await client.unlock("People", 12), true);
    assert.equal(await client.delete("People", 12), true);
    assert.deepEqual(await client.get("People", { select: "*", where: "name='a'", results: 5 }), [{ ID: 12, name: "a" }]);
    assert.deepEqual(await client.list("People", { where: "1=0" }), []);
    await assert.rejects(client.list("AuthGroup"), (e) => e.status === 405 && e.errorText === "Method Not Allowed");
    assert.deepEqual(await client.batch(["POST@People", { name: "c" }, "DELETE@People", 3]), [13, 200]);
    assert.deepEqual(
      await client.batch(["automaticTransactionPerRow", 10, "PUT", { ID: 1, name: "d" }, "DELETE", 2], "People"),
      [200, 200],
    );
    assert.deepEqual(await client.call("Calculator", "SearchPeople", ["ab"]), ['{"rows":[]}']);
    const sent = (m, p) => server.requests.find((r) => r.method === m && r.path.startsWith(p + "?session_signature="));
    assert.equal(sent("POST", "root/People").body, '{"name":"a"}');
    assert.equal(
      sent("POST", "root/People/Batch").body,
      '{"People":["automaticTransactionPerRow",10,"PUT",{"ID":1,"name":"d"},"DELETE",2]}',
    );
    assert.equal(sent("POST", "root/Calculator.SearchPeople").body, '["ab"]');
    assert.equal(client.loggedOn, true, "a refused request keeps the session");
  });
});

describe("sealed directory credentials", () => {
  test("are sealed for the server's key; an accepted user is then logged on", async () => {
    await sodium.ready;
    const keys = sodium.crypto_box_keypair();
    const opened = [];
    const open = (hex) => sodium.to_string(sodium.crypto_box_seal_open(sodium.from_hex(hex), keys.publicKey, keys.privateKey));
    const server = fakeServer({
      users: { Zuvologin: "login-pw", alice: "wonder1" },
      routes: {
        "POST root/NetAuth.GetPublicKey": [200, { result: [sodium.to_hex(keys.publicKey)] }],
        "POST root/NetAuth.SubmitPass": (init) => {
          const [user, password, mine] = JSON.parse(init.body);
          assert.match(user, /^[0-9a-f]+$/);
          assert.equal(mine, "");
          opened.push([open(user), open(password)]);
          return [200, { result: [opened.at(-1)[1] === "wonder1"] }];
        },
      },
    });
    const client = connect("http://h", "root", { fetch: server.fetch });
    await client.logon("Zuvologin", "login-pw");
    const loginSession = client.sessionId;
    assert.equal(await client.submitDirectoryCredentials("alice", "wrong", { logon: true }), false);
    assert.equal(client.sessionId, loginSession, "a refusal keeps the login session");
    assert.equal(await client.submitDirectoryCredentials("alice", "wonder1"), true);
    assert.deepEqual(opened, [["alice", "wrong"], ["alice", "wonder1"]]);
    assert.equal(client.user.logonName, "alice");
    assert.equal(server.lastUser, "alice");
    assert.ok(!server.sessions.has(loginSession), "the login session was closed");
    // The wire never carries either password in clear.
    assert.ok(server.requests.every((r) => !String(r.body ?? "").includes("wonder1") && !r.path.includes("wonder1")));
  });

  test("a public key that is not 32 bytes of hexadecimal is refused", async () => {
    for (const key of ["", "zz".repeat(32), "ab".repeat(31), 12]) {
      const server = fakeServer({ routes: { "POST root/NetAuth.GetPublicKey": [200, { result: [key] }] } });
      const client = connect("http://h", "root", { fetch: server.fetch });
      await client.logon("User", "plimtoq");
      await assert.rejects(client.submitDirectoryCredentials("alice", "wonder1"), /unexpected public key/);
      assert.ok(!server.requests.some((r) => r.path.startsWith("root/NetAuth.SubmitPass")));
    }
  });
});
