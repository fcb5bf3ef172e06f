// The console's script: signs in and out, and keeps the tables of keys,
// apps, versions and instances and the logs up to date by asking the
// console's JSON endpoints once a second. Every value reaches the page as
// text (textContent, setAttribute), never as markup. Each form and group
// of buttons says how its action went in a status line of its own, beside
// it.
"use strict";

(function () {
  // The session's CSRF token, or before sign-in the sign-in token.
  let csrf = document.querySelector('meta[name="csrf-token"]').content;
  const signedIn = document.body.dataset.signedIn === "yes";
  const $ = (id) => document.getElementById(id);

  // One element with `text` as its text and `attrs` as attributes.
  function el(tag, text, attrs) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    return node;
  }

  // Writes `text` into the status line `id` (the page's own by default).
  function say(text, id) {
    $(id || "message").textContent = text || "";
  }

  // A call of the console's API; rejects with the server's error text
  // (the reply's JSON as `data` of the error).
  async function api(method, path, body) {
    const init = {
      method: method,
      credentials: "same-origin",
      headers: { "X-CSRF-Token": csrf },
    };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    let data = {};
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    if (!res.ok) {
      if (res.status === 401 && signedIn) location.reload();
      const err = new Error(data.error || "HTTP " + res.status);
      err.data = data;
      throw err;
    }
    return data;
  }

  // A sign-in or account creation. A sign-in token lasts ten minutes (and
  // a later page of the console replaces its cookie): when the server says
  // the one of this page is stale, it asks for a fresh one and tries once
  // more, so that what the user typed is never lost to a reload.
  async function signInCall(path, body) {
    try {
      return await api("POST", path, body);
    } catch (e) {
      if (!e.data || e.data.sign_in_token !== "stale") throw e;
      const fresh = await api("GET", "/api/signin-token");
      csrf = fresh.token;
      return await api("POST", path, body);
    }
  }

  // Shows `question` with a confirm and a cancel button in place of the
  // contents of `box` and runs `action` on confirm; cancel puts back what
  // was there.
  function confirmInPlace(box, question, yes, action) {
    const kept = Array.from(box.childNodes);
    const ok = el("button", yes, { type: "button", class: "confirm-yes" });
    const cancel = el("button", "Cancel", {
      type: "button",
      class: "confirm-no",
    });
    cancel.addEventListener("click", () => box.replaceChildren(...kept));
    ok.addEventListener("click", () => {
      ok.disabled = true;
      action();
    });
    box.replaceChildren(el("span", question), " ", ok, " ", cancel);
    ok.focus();
  }

  function app(name) {
    return "/api/apps/" + encodeURIComponent(name);
  }

  // Brings the rows of `tbody` to `items` in their order, keeping the row
  // of a key that stays (and so its buttons): build(item) makes a row,
  // update(tr, item) writes its cells.
  function syncRows(tbody, items, keyOf, build, update) {
    // A stacked row shows each cell under its column's name.
    const heads = Array.from(tbody.parentElement.tHead.rows[0].cells).map(
      (th) => th.textContent,
    );
    const old = new Map();
    for (const tr of Array.from(tbody.rows)) old.set(tr.dataset.key, tr);
    let at = 0;
    for (const item of items) {
      const key = String(keyOf(item));
      let tr = old.get(key);
      if (tr) {
        old.delete(key);
      } else {
        tr = build(item);
        tr.dataset.key = key;
        Array.from(tr.cells).forEach((td, i) => {
          td.dataset.label = heads[i] || "";
        });
      }
      update(tr, item);
      if (tbody.rows[at] !== tr) tbody.insertBefore(tr, tbody.rows[at] || null);
      at++;
    }
    for (const tr of old.values()) tr.remove();
  }

  function setText(node, text) {
    const t = String(text);
    if (node.textContent !== t) node.textContent = t;
  }

  function stateClass(state) {
    return "state-" + String(state).replace(/[^A-Za-z0-9]+/g, "-");
  }

  function cells(tr, n) {
    while (tr.cells.length < n) tr.appendChild(el("td"));
    return tr.cells;
  }

  function uptime(seconds) {
    if (seconds === null || seconds === undefined) return "";
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    return (h ? h + "h " : "") + (h || m ? m + "m " : "") + s + "s";
  }

  // Signed out: the two forms.
  function formValues(form) {
    return {
      email: form.elements.email.value,
      password: form.elements.password.value,
    };
  }

  // Shows a new key pair right after `anchor`, the control that made it,
  // and brings it into view: its secret key is shown this once only.
  function showNewKey(keys, anchor) {
    const box = $("new-key");
    setText($("new-access-key"), keys.access_key);
    setText($("new-secret-key"), keys.secret_key);
    setText($("new-key-login"), "vornadm --local login -u " + keys.access_key);
    say("", "copy-status");
    anchor.after(box);
    box.hidden = false;
    box.scrollIntoView({ block: "nearest" });
    $("copy-secret").focus({ preventScroll: true });
  }

  // The secret key to the clipboard where the browser lets the page write
  // it, else selected for the user to copy.
  async function copySecret() {
    const secret = $("new-secret-key");
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(secret.textContent);
      say("Copied.", "copy-status");
    } catch (e) {
      const range = document.createRange();
      range.selectNodeContents(secret);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      say("Selected: copy it with Ctrl+C (\u2318C on a Mac).", "copy-status");
    }
  }
  $("copy-secret").addEventListener("click", copySecret);

  if (!signedIn) {
    $("signin-form").addEventListener("submit", async (ev) => {
      ev.preventDefault();
      say("Signing in\u2026", "signin-status");
      try {
        await signInCall("/api/signin", formValues(ev.target));
        location.reload();
      } catch (e) {
        say("Sign-in failed: " + e.message, "signin-status");
      }
    });
    $("create-form").addEventListener("submit", async (ev) => {
      ev.preventDefault();
      say("", "create-status");
      try {
        const keys = await signInCall("/api/accounts", formValues(ev.target));
        say("Created the account " + keys.email + ".", "create-status");
        showNewKey(keys, $("create-form"));
      } catch (e) {
        say("Cannot create the account: " + e.message, "create-status");
      }
    });
    $("new-key-done").addEventListener("click", () => location.reload());
    return;
  }

  // Signed in.
  let selected = null; // the app shown
  let lastLine = 0; // the newest run-log line shown
  let buildLog = null; // the version whose build log is shown
  let busy = false;
  let toView = false; // the app's details are still to be brought into view

  $("signout").addEventListener("click", async () => {
    try {
      await api("POST", "/api/signout", {});
    } finally {
      location.reload();
    }
  });
  // Everywhere: every console session of the account and the tokens of
  // its password logins; asked first, in the page.
  $("signout-everywhere").addEventListener("click", () => {
    $("signout-confirm").hidden = false;
    $("signout-everywhere-yes").focus();
  });
  $("signout-everywhere-no").addEventListener("click", () => {
    $("signout-confirm").hidden = true;
  });
  $("signout-everywhere-yes").addEventListener("click", async () => {
    try {
      await api("POST", "/api/signout/everywhere", {});
      location.reload();
    } catch (e) {
      say("Cannot sign out everywhere: " + e.message, "who-status");
    }
  });
  $("create-key").addEventListener("click", async () => {
    say("", "keys-status");
    try {
      showNewKey(await api("POST", "/api/keys", {}), $("create-key"));
      await loadKeys();
    } catch (e) {
      say("Cannot create a key: " + e.message, "keys-status");
    }
  });
  $("new-key-done").addEventListener("click", () => {
    $("new-key").hidden = true;
    setText($("new-secret-key"), "");
  });

  async function revoke(accessKey) {
    try {
      await api("POST", "/api/keys/revoke", { access_key: accessKey });
      say("Revoked " + accessKey + ".", "keys-status");
      await loadKeys();
    } catch (e) {
      say("Cannot revoke: " + e.message, "keys-status");
    }
  }

  async function loadKeys() {
    const data = await api("GET", "/api/keys");
    $("no-keys").hidden = data.keys.length > 0;
    syncRows(
      $("keys").tBodies[0],
      data.keys,
      (k) => k.access_key,
      (k) => {
        const tr = el("tr");
        cells(tr, 4);
        tr.cells[0].appendChild(el("code", k.access_key));
        return tr;
      },
      (tr, k) => {
        const c = cells(tr, 4);
        setText(c[1], k.created);
        setText(c[2], k.revoked ? "revoked" : "active");
        if (k.revoked) {
          c[3].replaceChildren();
        } else if (!c[3].firstChild) {
          const b = el("button", "Revoke", {
            type: "button",
            "aria-label": "Revoke " + k.access_key,
          });
          // A revoked key signs nothing any more: asked first.
          b.addEventListener("click", () =>
            confirmInPlace(
              c[3],
              "Revoke " + k.access_key + "?",
              "Revoke",
              () => revoke(k.access_key),
            ),
          );
          c[3].appendChild(b);
        }
      },
    );
  }

  // Opens an app at its own host. A browser has no credential for a
  // protected or private app: the console hands out a ticket into it, made
  // on the click, which the app's host trades for a cookie of its own.
  async function enterApp(name) {
    try {
      const data = await api("POST", app(name) + "/ticket");
      location.assign(data.url);
    } catch (e) {
      say("Cannot open " + name + ": " + e.message, "apps-status");
    }
  }

  // The app's two addresses as links: its own host, and the shared one.
  function addressLinks(cell, a) {
    const host = el("a", a.host_url, {
      href: a.host_url,
      class: "app-address",
      "data-form": "host",
    });
    host.addEventListener("click", (e) => {
      if (cell.dataset.access === "public") return;
      e.preventDefault();
      enterApp(a.name);
    });
    const path = el("a", a.path_url, {
      href: a.path_url,
      class: "app-address",
      "data-form": "path",
    });
    cell.replaceChildren(host, el("br"), path);
  }

  async function loadApps() {
    const data = await api("GET", "/api/apps");
    $("no-apps").hidden = data.apps.length > 0;
    syncRows(
      $("apps").tBodies[0],
      data.apps,
      (a) => a.name,
      (a) => {
        const tr = el("tr");
        cells(tr, 6);
        const b = el("button", a.name, {
          type: "button",
          class: "app-link",
          "aria-label": "Show app " + a.name,
        });
        b.addEventListener("click", () => select(a.name));
        tr.cells[0].appendChild(b);
        addressLinks(tr.cells[5], a);
        return tr;
      },
      (tr, a) => {
        const c = cells(tr, 6);
        c[5].dataset.access = a.access;
        setText(c[1], a.access);
        setText(c[2], a.desc);
        setText(c[3], a.flavor);
        setText(c[4], a.version || "none");
        tr.classList.toggle("selected", a.name === selected);
      },
    );
  }

  function select(name) {
    selected = name;
    lastLine = 0;
    buildLog = null;
    $("run-log").replaceChildren();
    $("no-run-log").hidden = false;
    $("build-log-box").hidden = true;
    for (const tb of ["versions", "instances", "env"]) {
      $(tb).tBodies[0].replaceChildren();
    }
    for (const id of ["instances-status", "versions-status", "env-status"]) {
      say("", id);
    }
    setText($("app-name"), name);
    $("app-section").hidden = false;
    // On a phone the details are far below the list: bring them into
    // view now, and again once they are filled in (the page may have been
    // too short to scroll that far before).
    toView = true;
    $("app-heading").scrollIntoView({ block: "start" });
    $("app-heading").focus({ preventScroll: true });
    tick();
  }

  async function instanceAction(idx, action) {
    try {
      await api(
        "POST",
        app(selected) + "/instances/" + idx + "/" + action,
        {},
      );
      say("Instance " + idx + ": " + action + " done.", "instances-status");
      await loadApp();
    } catch (e) {
      say(
        "Instance " + idx + ": " + action + " failed: " + e.message,
        "instances-status",
      );
    }
  }

  async function showBuildLog(version) {
    buildLog = version;
    setText($("build-log-version"), version);
    $("build-log-box").hidden = false;
    try {
      await loadBuildLog();
    } catch (e) {
      say("Cannot read the build log: " + e.message, "versions-status");
    }
  }

  async function loadBuildLog() {
    if (buildLog === null) return;
    const data = await api(
      "GET",
      app(selected) + "/versions/" + buildLog + "/log",
    );
    setText($("build-log"), data.text);
    $("build-log-empty").hidden = data.text !== "";
  }

  async function loadApp() {
    const name = selected;
    const a = await api("GET", app(name));
    if (name !== selected) return;
    setText($("app-access"), a.access);
    setText($("app-desc"), a.desc);
    setText($("app-flavor"), a.flavor);
    setText($("app-version"), a.version || "none");
    $("no-versions").hidden = a.versions.length > 0;
    $("no-instances").hidden = a.instances.length > 0;
    syncRows(
      $("versions").tBodies[0],
      a.versions.slice().reverse(),
      (v) => v.version,
      (v) => {
        const tr = el("tr");
        cells(tr, 5);
        const b = el("button", "Build log", {
          type: "button",
          "aria-label": "Build log of version " + v.version,
        });
        b.addEventListener("click", () => showBuildLog(v.version));
        tr.cells[4].appendChild(b);
        return tr;
      },
      (tr, v) => {
        const c = cells(tr, 5);
        setText(c[0], v.version + (v.version === a.version ? " (production)" : ""));
        setText(c[1], v.state_text);
        c[1].className = stateClass(v.state_text);
        setText(c[2], v.created);
        setText(c[3], v.descr);
      },
    );
    syncRows(
      $("instances").tBodies[0],
      a.instances,
      (i) => i.idx,
      (i) => {
        const tr = el("tr");
        cells(tr, 6);
        for (const action of ["start", "stop", "restart"]) {
          const b = el(
            "button",
            action.charAt(0).toUpperCase() + action.slice(1),
            { type: "button", "aria-label": action + " instance " + i.idx },
          );
          b.addEventListener("click", () => instanceAction(i.idx, action));
          tr.cells[5].appendChild(b);
        }
        return tr;
      },
      (tr, i) => {
        const c = cells(tr, 6);
        setText(c[0], i.idx);
        setText(c[1], i.state + (i.error ? ": " + i.error : ""));
        c[1].className = stateClass(i.state);
        setText(c[2], i.version);
        setText(c[3], i.flavor);
        setText(c[4], uptime(i.uptime_seconds));
      },
    );
    $("no-env").hidden = a.env_keys.length > 0;
    syncRows(
      $("env").tBodies[0],
      a.env_keys,
      (k) => k,
      (k) => {
        const tr = el("tr");
        cells(tr, 2);
        setText(tr.cells[0], k);
        const value = el("code", "", { class: "env-value" });
        const b = el("button", "Show", {
          type: "button",
          "aria-label": "Show the value of " + k,
        });
        b.addEventListener("click", async () => {
          if (b.textContent === "Hide") {
            setText(value, "");
            setText(b, "Show");
            return;
          }
          try {
            const v = await api(
              "GET",
              app(selected) + "/env/" + encodeURIComponent(k),
            );
            setText(value, v.value);
            setText(b, "Hide");
          } catch (e) {
            say("Cannot read " + k + ": " + e.message, "env-status");
          }
        });
        tr.cells[1].append(b, " ", value);
        return tr;
      },
      () => {},
    );
    if (toView) {
      toView = false;
      $("app-heading").scrollIntoView({ block: "start" });
    }
    if (buildLog !== null) {
      const shown = a.versions.find((v) => v.version === buildLog);
      if (shown) await loadBuildLog();
    }
  }

  async function loadRunLog() {
    const name = selected;
    const data = await api("GET", app(name) + "/runlog?after=" + lastLine);
    if (name !== selected || data.lines.length === 0) return;
    const pre = $("run-log");
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    for (const l of data.lines) {
      if (l.id <= lastLine) continue;
      lastLine = l.id;
      pre.appendChild(el("span", l.time + " " + l.line + "\n", { class: "log-line" }));
    }
    $("no-run-log").hidden = true;
    while (pre.childNodes.length > 2000) pre.firstChild.remove();
    if (atEnd) pre.scrollTop = pre.scrollHeight;
  }

  async function tick() {
    if (busy) return;
    busy = true;
    try {
      await loadApps();
      if (selected !== null) {
        await loadApp();
        await loadRunLog();
      }
    } catch (e) {
      say(e.message);
    } finally {
      busy = false;
    }
  }

  loadKeys().catch((e) => say(e.message));
  tick();
  setInterval(tick, 1000);
})();
