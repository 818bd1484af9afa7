// Browser (and Node) client of a Vardex server: the logon handshake, signed URLs, the ORM verbs,
// batches, interface services and the sealed directory-credential call.
//
//   const client = connect("http://server:81");
//   await client.logon("User", "plimtoq");
//   const rows = await client.call("Calculator", "SearchPeople", ["ab"]);
//
// Secrets: a plain password lives only for the duration of the call that needs it; the password
// hash only until the session key is derived from it. The session key (a CRC-32 value, not a
// cryptographic key) and the session ID are what the client keeps to sign its URLs.
//
// Encoding: the server checks the signature over the URL exactly as it receives it, so every
// query value is percent-encoded here in a form that fetch() passes through unchanged (the
// characters !'()* included), and table and service names are checked to be plain identifiers.

const DEFAULT_HASH_PREFIX = "quib";
const encoder = new TextEncoder();

// ---------------------------------------------------------------------------------------------
// Errors

// A refused request: `status` is the HTTP status, `errorCode` and `errorText` come from the
// server's error body when it sent one. `sessionExpired` is true when a signed request was
// refused for its signature: the session has expired or was closed, and logging on again helps.
export class VardexError extends Error {
  constructor(status, errorCode, errorText, { sessionExpired = false, body = "" } = {}) {
    super(errorText ? `${status} ${errorText}` : `HTTP status ${status}`);
    this.name = "VardexError";
    this.status = status;
    this.errorCode = errorCode;
    this.errorText = errorText;
    this.sessionExpired = sessionExpired;
    this.body = body;
  }
}

const INVALID_SIGNATURE = "Authentication Failed: Invalid signature";

// The error for a non-2xx answer. `signed` tells whether the request carried a signature.
export function errorFromAnswer(status, bodyText, signed = false) {
  let errorCode = status;
  let errorText = "";
  try {
    const body = JSON.parse(bodyText);
    if (body && typeof body === "object" && !Array.isArray(body)) {
      if (Number.isInteger(body.errorCode)) errorCode = body.errorCode;
      if (typeof body.errorText === "string") errorText = body.errorText;
      else if (body.error !== undefined) {
        // An exception embedded by the server: its message when it has one.
        const e = body.error;
        errorText =
          (e && typeof e === "object" && (e.Message ?? e.message ?? e.ErrorMessage)) ||
          JSON.stringify(e);
      }
    }
  } catch {
    errorText = "";
  }
  const sessionExpired = signed && status === 403 && errorText.startsWith(INVALID_SIGNATURE);
  return new VardexError(status, errorCode, errorText, { sessionExpired, body: bodyText });
}

// ---------------------------------------------------------------------------------------------
// Checksum, hashes and signatures

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function bytesOf(data) {
  return typeof data === "string" ? encoder.encode(data) : data;
}

// CRC-32 with the zlib polynomial, continued from `crc` (0 to start) over the UTF-8 bytes of a
// text or over a Uint8Array. A checksum: the signature scheme's, not a security measure.
export function crc32(crc, data) {
  const bytes = bytesOf(data);
  let c = (crc ^ 0xffffffff) >>> 0;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A 32-bit number as 8 lower-case hexadecimal digits.
export function hex8(value) {
  return (value >>> 0).toString(16).padStart(8, "0");
}

export function toHex(bytes) {
  let text = "";
  for (const b of bytes) text += b.toString(16).padStart(2, "0");
  return text;
}

export function fromHex(text) {
  if (text.length % 2 !== 0 || /[^0-9a-fA-F]/.test(text)) throw new Error("not hexadecimal");
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(text.substr(i * 2, 2), 16);
  return bytes;
}

let webCryptoPromise;
async function webCrypto() {
  webCryptoPromise ??= (async () => {
    if (globalThis.crypto) return globalThis.crypto;
    // Node 18 keeps Web Crypto in its crypto module.
    return (await import("node:crypto")).webcrypto;
  })();
  return webCryptoPromise;
}

let sodiumPromise;
// libsodium, loaded on first use (pages map the bare name with an import map).
export async function loadSodium() {
  sodiumPromise ??= (async () => {
    const module = await import("libsodium-wrappers");
    const sodium = module.default ?? module;
    await sodium.ready;
    return sodium;
  })().catch((e) => {
    sodiumPromise = undefined; // a later call may try again
    throw e;
  });
  return sodiumPromise;
}

// SHA-256 of the UTF-8 bytes of a text, as 64 lower-case hexadecimal digits. Browsers offer Web
// Crypto's digest only to secure pages (HTTPS or localhost); elsewhere libsodium computes it.
export async function sha256Hex(text) {
  const crypto = await webCrypto();
  if (crypto?.subtle) {
    return toHex(new Uint8Array(await crypto.subtle.digest("SHA-256", encoder.encode(text))));
  }
  const sodium = await loadSodium();
  return toHex(sodium.crypto_hash_sha256(encoder.encode(text)));
}

// The password hash the server stores: SHA-256 of the server's prefix followed by the password.
export function hashPassword(password, prefix = DEFAULT_HASH_PREFIX) {
  return sha256Hex(prefix + password);
}

// The logon proof: SHA-256 of root + server nonce + client nonce + logon name + password hash.
export function computeProof(root, nonce, clientNonce, logonName, passwordHash) {
  return sha256Hex(root + nonce + clientNonce + logonName + passwordHash);
}

// The key that signs a session's URLs: CRC-32 of the logon answer's "result" followed by the
// password hash.
export function sessionKey(logonResult, passwordHash) {
  return crc32(0, logonResult + passwordHash);
}

// The session ID: the decimal number in front of the "+" of the logon answer's "result".
export function sessionIdOf(logonResult) {
  const match = /^(\d+)\+/.exec(String(logonResult));
  if (!match) throw new VardexError(200, 200, "unexpected logon answer");
  const id = Number(match[1]);
  if (!Number.isSafeInteger(id) || id < 2 || id > 0xffffffff) {
    throw new VardexError(200, 200, "unexpected session ID in the logon answer");
  }
  return id;
}

// `url` (the path under the server, without leading "/") with its session_signature appended:
// session ID, time stamp and CRC-32 continued from the key over the time stamp digits and the URL.
export function signUrl(url, sessionId, key, timestamp) {
  const stamp = hex8(timestamp);
  const signature = crc32(crc32(key, stamp), url);
  return `${url}${url.includes("?") ? "&" : "?"}session_signature=${hex8(sessionId)}${stamp}${hex8(signature)}`;
}

// The time stamp of a signature: milliseconds of a monotonic clock in units of 256 ms, low 32
// bits. The page's start time is added so that stamps keep growing across page loads.
export function timestampNow() {
  const perf = globalThis.performance;
  const ms = Math.floor((perf.timeOrigin ?? 0) + perf.now());
  return Math.floor(ms / 256) % 0x100000000;
}

// Random bytes from the platform's generator (offered to secure and plain pages alike).
export async function randomBytes(byteCount) {
  const bytes = new Uint8Array(byteCount);
  (await webCrypto()).getRandomValues(bytes);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// URL building

// Percent-encodes everything but the unreserved characters, so that fetch() sends the text
// exactly as it was signed.
export function encodeValue(value) {
  return encodeURIComponent(String(value)).replace(
    /[!'()*]/g,
    (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase(),
  );
}

// "name=value&..." of the defined entries of an object, in their order.
export function encodeQuery(params) {
  return Object.entries(params ?? {})
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => `${encodeValue(k)}=${encodeValue(v)}`)
    .join("&");
}

const IDENTIFIER = /^[A-Za-z_][A-Za-z0-9_]*$/;

export function checkName(name, what = "table") {
  if (typeof name !== "string" || !IDENTIFIER.test(name)) {
    throw new TypeError(`invalid ${what} name: ${JSON.stringify(name)}`);
  }
  return name;
}

export function checkId(id) {
  const text = typeof id === "bigint" ? id.toString() : String(id);
  if (!/^[1-9][0-9]{0,18}$/.test(text) || BigInt(text) > 9223372036854775807n) {
    throw new TypeError(`invalid record ID: ${JSON.stringify(String(id))}`);
  }
  return text;
}

const PAGING = ["select", "where", "sort", "dir", "startIndex", "results"];

// The query of a list request from its paging parameters (select, where, sort, dir, startIndex,
// results); other names are refused so that a typo is not silently ignored by the server.
export function listQuery(params = {}) {
  const picked = {};
  for (const [name, value] of Object.entries(params)) {
    if (!PAGING.includes(name)) throw new TypeError(`unknown list parameter: ${name}`);
    if (value !== undefined && value !== null) picked[name] = value;
  }
  return encodeQuery(picked);
}

// Rows of a list answer, in either of the server's two forms, as objects.
export function rowsOf(answer) {
  if (Array.isArray(answer)) return answer;
  if (answer && Array.isArray(answer.values) && Number.isInteger(answer.fieldCount)) {
    const n = answer.fieldCount;
    const names = answer.values.slice(0, n);
    const rows = [];
    for (let i = n; i + n <= answer.values.length; i += n) {
      const row = {};
      names.forEach((name, j) => (row[name] = answer.values[i + j]));
      rows.push(row);
    }
    return rows;
  }
  throw new VardexError(200, 200, "unexpected list answer");
}

// ---------------------------------------------------------------------------------------------
// The client

export class VardexClient {
  #base;
  #root;
  #prefix;
  #fetch;
  #session = null; // {id, key, user}

  constructor(baseUrl, root = "root", { fetch: fetchFn } = {}) {
    this.#base = String(baseUrl).replace(/\/+$/, "");
    if (root !== "" && !/^[A-Za-z0-9_.~-]+(\/[A-Za-z0-9_.~-]+)*$/.test(root)) {
      throw new TypeError(`invalid root: ${JSON.stringify(root)}`);
    }
    this.#root = root;
    this.#prefix = root === "" ? "" : root + "/";
    this.#fetch = fetchFn ?? ((...args) => globalThis.fetch(...args));
    // What the last logon answered (ID, logon name, display name, group, timeout).
    this.user = null;
  }

  get root() {
    return this.#root;
  }
  get loggedOn() {
    return this.#session !== null;
  }
  get sessionId() {
    return this.#session?.id ?? 0;
  }

  // One HTTP request on `path` (under the server, no leading "/"), signed when a session is
  // open and `sign` is not false. Answers {status, text, headers}; throws VardexError on >= 400.
  async request(method, path, { body, sign = true } = {}) {
    const session = sign ? this.#session : null;
    const url = session ? signUrl(path, session.id, session.key, timestampNow()) : path;
    const init = { method, mode: "cors", credentials: "omit", cache: "no-store" };
    if (body !== undefined) {
      init.body = typeof body === "string" ? body : JSON.stringify(body);
      init.headers = { "Content-Type": "application/json; charset=UTF-8" };
    }
    let answer;
    try {
      answer = await this.#fetch(`${this.#base}/${url}`, init);
    } catch (e) {
      throw new VardexError(0, 0, `network error: ${e?.message ?? e}`);
    }
    const text = await answer.text();
    if (answer.status >= 400) {
      const error = errorFromAnswer(answer.status, text, session !== null);
      if (error.sessionExpired && this.#session === session) this.#forget();
      throw error;
    }
    return { status: answer.status, text, headers: answer.headers };
  }

  async #json(method, path, options) {
    const { text } = await this.request(method, path, options);
    return text === "" ? null : JSON.parse(text);
  }

  #forget() {
    this.#session = null;
    this.user = null;
  }

  // Opens a session: asks the nonce, proves the password and derives the signing key. The
  // password and its hash are dropped when this returns.
  async logon(user, password, { hashPrefix = DEFAULT_HASH_PREFIX } = {}) {
    if (typeof user !== "string" || user === "") throw new TypeError("a user name is needed");
    this.#forget();
    const auth = `${this.#prefix}auth?UserName=${encodeValue(user)}`;
    const nonceAnswer = await this.#json("GET", auth, { sign: false });
    const nonce = nonceAnswer?.result;
    if (typeof nonce !== "string" || nonce === "") {
      throw new VardexError(200, 200, "unexpected nonce answer");
    }
    const clientNonce = toHex(await randomBytes(32));
    const passwordHash = await hashPassword(password, hashPrefix);
    const proof = await computeProof(this.#root, nonce, clientNonce, user, passwordHash);
    const answer = await this.#json(
      "GET",
      `${auth}&Password=${proof}&ClientNonce=${clientNonce}`,
      { sign: false },
    );
    const result = answer?.result;
    const id = sessionIdOf(result);
    // Logout names the user as the server stores it (a logon may have named the user by ID).
    const logonName = typeof answer.logonname === "string" ? answer.logonname : user;
    this.#session = { id, key: sessionKey(result, passwordHash), user: logonName };
    this.user = {
      id: answer.logonid,
      logonName: answer.logonname,
      displayName: answer.logondisplay,
      groupId: answer.logongroup,
      timeoutMinutes: answer.timeout,
    };
    return this.user;
  }

  // Closes the session on the server; the client forgets it whatever the server answers.
  async logout() {
    const session = this.#session;
    if (!session) return;
    try {
      await this.request(
        "GET",
        `${this.#prefix}auth?UserName=${encodeValue(session.user)}&Session=${session.id}`,
      );
    } finally {
      if (this.#session === session) this.#forget();
    }
  }

  #tablePath(table, id) {
    checkName(table);
    return id === undefined ? `${this.#prefix}${table}` : `${this.#prefix}${table}/${checkId(id)}`;
  }

  // One record (`id` given) or a list (`id` omitted, or an object of paging parameters).
  get(table, idOrParams) {
    if (idOrParams === undefined || (typeof idOrParams === "object" && idOrParams !== null)) {
      return this.list(table, idOrParams ?? {});
    }
    return this.#json("GET", this.#tablePath(table, idOrParams));
  }

  // The rows of a list as objects; an empty list answers [] (the server answers 404 or a
  // zero-row list for it).
  async list(table, params = {}) {
    const query = listQuery(params);
    const path = this.#tablePath(table) + (query ? `?${query}` : "");
    try {
      return rowsOf(await this.#json("GET", path));
    } catch (e) {
      if (e instanceof VardexError && e.status === 404) return [];
      throw e;
    }
  }

  // Adds a record; answers its new ID (from the Location header).
  async post(table, record) {
    const { headers } = await this.request("POST", this.#tablePath(table), { body: record });
    const location = headers.get("Location") ?? "";
    const match = /\/(\d+)$/.exec(location);
    return match ? Number(match[1]) : 0;
  }

  async put(table, id, record) {
    await this.request("PUT", this.#tablePath(table, id), { body: record });
    return true;
  }

  async delete(table, id) {
    await this.request("DELETE", this.#tablePath(table, id));
    return true;
  }

  // Locks a record for this client and answers it.
  lock(table, id) {
    return this.#json("LOCK", this.#tablePath(table, id));
  }

  async unlock(table, id) {
    await this.request("UNLOCK", this.#tablePath(table, id));
    return true;
  }

  // Sends ORM writes in one request. `commands` is the command array ("POST", {...}, "PUT", {...},
  // "DELETE", 12, ... optionally "POST@Table"); with `table` they default to that table. Answers
  // one result per command (new IDs for adds, 200 for done updates and deletes).
  async batch(commands, table) {
    if (!Array.isArray(commands)) throw new TypeError("a batch is an array of commands");
    const path = table === undefined ? `${this.#prefix}Batch` : `${this.#tablePath(table)}/Batch`;
    const body = table === undefined ? commands : { [table]: commands };
    const results = await this.#json("POST", path, { body });
    const heads = ["automatictransactionperrow", "options"];
    const count = commands.filter((c, i) =>
      typeof c === "string" && (i % 2 === 0) && !heads.includes(c.toLowerCase())).length;
    if (Array.isArray(results) && results.length === 1 && results[0] === "OK") {
      return new Array(count).fill(200);
    }
    if (!Array.isArray(results)) throw new VardexError(200, 200, "unexpected batch answer");
    return results;
  }

  // Calls an interface service method with its input arguments; answers the result array.
  async call(service, method, args = []) {
    checkName(service, "service");
    checkName(method, "method");
    if (!Array.isArray(args)) throw new TypeError("service arguments are an array");
    const answer = await this.#json("POST", `${this.#prefix}${service}.${method}`, { body: args });
    if (!answer || !Array.isArray(answer.result)) {
      throw new VardexError(200, 200, "unexpected service answer");
    }
    return answer.result;
  }

  // The server's public key (hexadecimal) for sealing directory credentials.
  async getPublicKey() {
    const [key] = await this.call("NetAuth", "GetPublicKey", []);
    if (typeof key !== "string" || !/^[0-9a-fA-F]{64}$/.test(key)) {
      throw new VardexError(200, 200, "unexpected public key");
    }
    return key;
  }

  // Submits a directory user's credentials, each sealed for the server's public key, through a
  // session that may call NetAuth (the login account). When the server accepts them and `logon`
  // is not false, that session is closed and the directory user is logged on with the same
  // password. Answers whether the server accepted the credentials.
  async submitDirectoryCredentials(user, password, { logon = true, hashPrefix } = {}) {
    const sodium = await loadSodium();
    const publicKey = fromHex(await this.getPublicKey());
    const seal = (text) => toHex(sodium.crypto_box_seal(encoder.encode(text), publicKey));
    const [accepted] = await this.call("NetAuth", "SubmitPass", [seal(user), seal(password), ""]);
    if (accepted !== true) return false;
    if (logon) {
      await this.logout();
      await this.logon(user, password, hashPrefix === undefined ? {} : { hashPrefix });
    }
    return true;
  }
}

export function connect(baseUrl, root = "root", options = {}) {
  return new VardexClient(baseUrl, root, options);
}
