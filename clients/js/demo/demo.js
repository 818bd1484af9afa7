// The demo page: log on (or submit a directory user's sealed credentials first), search People by
// user-ID prefix through Calculator.SearchPeople, and save a person through OnePersonSave.
import { connect, VardexError } from "../vardex.js";

const $ = (id) => document.getElementById(id);
let client = null;

// The server: ?server=... in the page address, else the last one used, else this host on port 81.
const params = new URLSearchParams(location.search);
$("server").value =
  params.get("server") ?? localStorage.getItem("vardex.server") ?? `${location.protocol}//${location.hostname}:81`;

function status(text, error = false) {
  $("status").textContent = text;
  $("status").classList.toggle("error", error);
}

function explain(e) {
  if (e instanceof VardexError) {
    if (e.sessionExpired) return "Your session has expired: please log on again.";
    if (e.status === 0) return `The server cannot be reached (${e.errorText}).`;
    return `The server refused: ${e.errorText || "status " + e.status} (${e.status}).`;
  }
  return String(e?.message ?? e);
}

function showSession() {
  const user = client?.loggedOn ? client.user : null;
  $("session").textContent = user ? `Logged on as ${user.logonName}` : "Not logged on";
  $("logout").disabled = !user;
}

// Runs one action with the buttons of its form disabled; errors end up in the status line.
async function run(form, action) {
  const buttons = form.querySelectorAll("button");
  buttons.forEach((b) => (b.disabled = true));
  try {
    await action();
  } catch (e) {
    status(explain(e), true);
    if (e instanceof VardexError && e.sessionExpired) showSession();
  } finally {
    buttons.forEach((b) => (b.disabled = false));
    showSession();
  }
}

function newClient() {
  const server = $("server").value.trim();
  localStorage.setItem("vardex.server", server);
  return connect(server);
}

$("logon-form").addEventListener("submit", (event) => {
  event.preventDefault();
  run(event.target, async () => {
    if (client?.loggedOn) await client.logout().catch(() => {});
    client = newClient();
    const password = $("password").value;
    $("password").value = "";
    await client.logon($("user").value.trim(), password);
    status(`Logged on as ${client.user.logonName}.`);
  });
});

$("logout").addEventListener("click", () => {
  run($("logon-form"), async () => {
    await client?.logout();
    status("Logged out.");
  });
});

$("directory-form").addEventListener("submit", (event) => {
  event.preventDefault();
  run(event.target, async () => {
    if (client?.loggedOn) await client.logout().catch(() => {});
    client = newClient();
    const loginPassword = $("login-password").value;
    const password = $("dir-password").value;
    $("login-password").value = "";
    $("dir-password").value = "";
    await client.logon($("login-user").value.trim(), loginPassword);
    const user = $("dir-user").value.trim();
    if (await client.submitDirectoryCredentials(user, password)) {
      status(`Directory credentials accepted: logged on as ${client.user.logonName}.`);
    } else {
      await client.logout().catch(() => {});
      status("The server did not accept these directory credentials.", true);
    }
  });
});

function cell(text) {
  const td = document.createElement("td");
  td.textContent = text;
  return td;
}

async function search(stub) {
  const [json] = await client.call("Calculator", "SearchPeople", [stub]);
  const { rows } = JSON.parse(json);
  const body = $("results").tBodies[0];
  body.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement("tr");
    tr.append(cell(row.ID), cell(row.userid), cell(row.name), cell(row.email), cell(row.whoupdated));
    body.append(tr);
  }
  if (rows.length === 0) {
    const td = cell("No one found.");
    td.colSpan = 5;
    td.className = "empty";
    body.append(document.createElement("tr"));
    body.lastChild.append(td);
  }
  return rows.length;
}

function requireSession() {
  if (!client?.loggedOn) throw new Error("Log on first.");
}

$("search-form").addEventListener("submit", (event) => {
  event.preventDefault();
  run(event.target, async () => {
    requireSession();
    const count = await search($("stub").value);
    status(`${count} ${count === 1 ? "person" : "people"} found.`);
  });
});

$("save-form").addEventListener("submit", (event) => {
  event.preventDefault();
  run(event.target, async () => {
    requireSession();
    const userid = $("p-userid").value.trim();
    const [saved] = await client.call("Calculator", "OnePersonSave", [
      $("p-name").value,
      $("p-email").value,
      userid,
    ]);
    if (saved !== true) throw new Error(`${userid} could not be saved.`);
    status(`Saved ${userid}.`);
  });
});

showSession();
