"use strict";
// Every switch shows what the transmitter acknowledged, never what was asked:
// a click marks the output pending, and only the daemon's answer (or the
// live stream) moves it.

const TEXTS = {
  en: {
    connecting: "Connecting…", online: "Transmitter online", offlinePill: "Transmitter offline",
    offline: "The transmitter is offline: the boards cannot be switched.",
    lost: "Connection to the daemon lost; reconnecting…",
    loginTitle: "Log in", password: "Password", login: "Log in", logout: "Log out",
    allOff: "All off", resend: "Resend", on: "ON", off: "OFF",
    board: (n) => "Board " + n,
    empty: "No board is served: name them in the [boards] section of orvaned.toml.",
    refused: "The transmitter did not acknowledge: the outputs did not change.",
    offlineRefused: "The transmitter is offline: nothing was sent.",
    noAnswer: "No answer in time: the outputs show the last acknowledged state.",
    unreachable: "The daemon cannot be reached.",
    loginNeeded: "Your session has ended: log in again.",
    wrongPassword: "Wrong password.",
    tooMany: (s) => "Too many failed attempts: try again in " + s + " s.",
    acknowledged: (t) => "Acknowledged at " + t,
    never: "Not acknowledged yet",
    resent: "Sent again.",
    press: "Press", pulsing: "Running…",
    pulseOf: (d) => "pulse of " + d,
    offIn: (t) => "off in " + t,
  },
  fr: {
    connecting: "Connexion…", online: "Émetteur en ligne", offlinePill: "Émetteur hors ligne",
    offline: "L’émetteur est hors ligne : les cartes ne peuvent pas être commutées.",
    lost: "Connexion au démon perdue ; reconnexion…",
    loginTitle: "Connexion", password: "Mot de passe", login: "Se connecter", logout: "Se déconnecter",
    allOff: "Tout éteindre", resend: "Renvoyer", on: "Marche", off: "Arrêt",
    board: (n) => "Carte n°" + n,
    empty: "Aucune carte servie : nommez-les dans la section [boards] de orvaned.toml.",
    refused: "L’émetteur n’a pas acquitté : les sorties n’ont pas changé.",
    offlineRefused: "L’émetteur est hors ligne : rien n’a été envoyé.",
    noAnswer: "Pas de réponse à temps : les sorties montrent le dernier état acquitté.",
    unreachable: "Le démon ne répond pas.",
    loginNeeded: "Votre session a expiré : reconnectez-vous.",
    wrongPassword: "Mot de passe incorrect.",
    tooMany: (s) => "Trop d’essais manqués : réessayez dans " + s + " s.",
    acknowledged: (t) => "Acquitté à " + t,
    never: "Pas encore acquitté",
    resent: "Renvoyé.",
    press: "Appuyer", pulsing: "En cours…",
    pulseOf: (d) => "impulsion de " + d,
    offIn: (t) => "arrêt dans " + t,
  },
};
const LANG = (navigator.language || "en").toLowerCase().startsWith("fr") ? "fr" : "en";
const T = TEXTS[LANG];
const OUTPUTS = [1, 2, 3, 4];

const view = {
  online: false,      // the transmitter, as last reported
  live: false,        // the event stream is open
  boards: new Map(),  // number → { state, section, pending: Set of outputs, busy }
  stream: null,
  lostFocus: null,    // the button that had the focus when it was disabled
};

const $ = (id) => document.getElementById(id);

function applyTexts() {
  document.documentElement.lang = LANG;
  for (const element of document.querySelectorAll("[data-text]")) {
    const text = T[element.dataset.text];
    if (typeof text === "string") element.textContent = text;
  }
}

async function api(method, path, body) {
  const options = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (e) {
    return { status: 0, json: {} };
  }
  let json = {};
  try { json = await response.json(); } catch (e) { /* an empty or non-JSON body */ }
  return { status: response.status, json };
}

function messageFor(answer) {
  switch (answer.status) {
    case 0: return T.unreachable;
    case 401: return T.loginNeeded;
    case 502: return T.refused;
    case 503: return T.offlineRefused;
    case 504: return T.noAnswer;
    default: return answer.json.error || T.unreachable;
  }
}

// ---- boards ----

function createBoard(state) {
  const section = $("board").content.firstElementChild.cloneNode(true);
  section.dataset.board = state.board;
  const heading = section.querySelector("h2");
  heading.id = "board-" + state.board;
  section.setAttribute("aria-labelledby", heading.id);
  const outputs = section.querySelector(".outputs");
  for (const output of OUTPUTS) {
    const wired = wiringOf(state, output);
    const button = document.createElement("button");
    button.type = "button";
    button.dataset.output = output;
    const label = document.createElement("span");
    label.className = "label";
    label.textContent = wired.name;
    const shown = document.createElement("span");
    shown.className = "state";
    const left = document.createElement("span");
    left.className = "left";
    if (wired.pulse_ms) {
      // A pulse is an event, not a level: a press button, busy while it runs.
      button.className = "switch pulse";
      button.addEventListener("click", () => press(state.board, output));
    } else {
      button.className = "switch";
      button.setAttribute("role", "switch");
      button.setAttribute("aria-checked", "false");
      shown.setAttribute("aria-hidden", "true");
      button.addEventListener("click", () => toggle(state.board, output));
    }
    button.append(label, shown, left);
    outputs.append(button);
  }
  section.querySelector(".all-off").addEventListener("click", () => allOff(state.board));
  section.querySelector(".resend").addEventListener("click", () => resend(state.board));
  for (const element of section.querySelectorAll("[data-text]")) element.textContent = T[element.dataset.text];
  const board = { state, section, pending: new Set(), busy: false };
  view.boards.set(state.board, board);
  return board;
}

function isOn(state, output) { return state["s" + output] === "ON"; }

function wiringOf(state, output) {
  return (state.outputs && state.outputs["s" + output]) || { name: "S" + output, kind: "switch" };
}

// "1 s", "30 min", "2 h", "500 ms"
function duration(ms) {
  if (ms % 3600000 === 0) return ms / 3600000 + " h";
  if (ms % 60000 === 0) return ms / 60000 + " min";
  if (ms % 1000 === 0) return ms / 1000 + " s";
  return ms + " ms";
}

// The time left until `at`, as a clock: "29:58", "1:02:03".
function timeLeft(at) {
  const total = Math.max(0, Math.ceil((Date.parse(at) - Date.now()) / 1000));
  const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), s = total % 60;
  const two = (n) => String(n).padStart(2, "0");
  return h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
}

function drawBoard(board) {
  const { state, section } = board;
  section.querySelector(".number").textContent = T.board(state.board);
  section.querySelector(".name").textContent = state.name ? "· " + state.name : "";
  const usable = view.online && view.live;
  for (const button of section.querySelectorAll(".switch")) {
    const output = Number(button.dataset.output);
    const on = isOn(state, output);
    const pending = board.pending.has(output);
    const wired = wiringOf(state, output);
    const offAt = state.off_at && state.off_at["s" + output];
    button.classList.toggle("pending", pending);
    button.classList.toggle("on", on);
    button.setAttribute("aria-busy", pending || (wired.pulse_ms && on) ? "true" : "false");
    if (wired.pulse_ms) {
      button.querySelector(".state").textContent = on ? T.pulsing : T.press;
    } else {
      button.setAttribute("aria-checked", on ? "true" : "false");
      button.querySelector(".state").textContent = on ? T.on : T.off;
    }
    // The time a limit leaves: the daemon's deadline, counted down here.
    const left = button.querySelector(".left");
    left.dataset.offAt = on && wired.max_on_ms && offAt ? offAt : "";
    left.textContent = left.dataset.offAt ? T.offIn(timeLeft(left.dataset.offAt))
      : wired.pulse_ms ? T.pulseOf(duration(wired.pulse_ms)) : "";
    // Pending is aria-disabled, not disabled: a disabled button drops the
    // keyboard's focus, and the user would lose their place on every click.
    setUsable(button, usable);
    button.setAttribute("aria-disabled", pending ? "true" : "false");
  }
  for (const action of section.querySelectorAll(".actions button")) {
    setUsable(action, usable);
    action.setAttribute("aria-disabled", board.busy ? "true" : "false");
  }
  section.querySelector(".when").textContent = state.acknowledged_at
    ? T.acknowledged(new Date(state.acknowledged_at).toLocaleString(navigator.language || LANG))
    : T.never;
}

// A button that is disabled while it has the focus drops it; when it comes
// back (the transmitter or the daemon returned) it takes the focus back, so
// that a keyboard user does not start again from the top of the page.
function setUsable(button, usable) {
  if (!usable && document.activeElement === button) view.lostFocus = button;
  button.disabled = !usable;
  if (usable && view.lostFocus === button) {
    view.lostFocus = null;
    if (document.activeElement === document.body || !document.activeElement) button.focus();
  }
}

function showBoard(state) {
  const board = view.boards.get(state.board) || createBoard(state);
  board.state = state;
  drawBoard(board);
}

function showAll(snapshot) {
  showTransmitter(snapshot.transmitter === "online");
  const container = $("boards");
  const seen = new Set();
  for (const state of snapshot.boards) {
    seen.add(state.board);
    showBoard(state);
    container.append(view.boards.get(state.board).section);  // keeps them in the daemon's order
  }
  for (const [number, board] of view.boards) {
    if (!seen.has(number)) { board.section.remove(); view.boards.delete(number); }
  }
  $("empty").hidden = snapshot.boards.length > 0;
}

function showTransmitter(online) {
  view.online = online;
  const pill = $("transmitter");
  pill.textContent = online ? T.online : T.offlinePill;
  pill.className = "pill " + (online ? "online" : "offline");
  $("offline").hidden = online || !view.live;
  for (const board of view.boards.values()) drawBoard(board);
}

function showLive(live) {
  view.live = live;
  $("lost").hidden = live;
  $("offline").hidden = view.online || !live;
  for (const board of view.boards.values()) drawBoard(board);
}

function showError(board, text) {
  board.section.querySelector(".error").textContent = text;
}

// ---- requests ----

async function send(number, outputs, body, path) {
  const board = view.boards.get(number);
  if (!board) return;
  for (const output of outputs) board.pending.add(output);
  board.busy = true;
  showError(board, "");
  drawBoard(board);
  const answer = await api("POST", path, body);
  for (const output of outputs) board.pending.delete(output);
  board.busy = board.pending.size > 0;
  if (answer.status === 200) {
    board.state = answer.json;
  } else {
    if (answer.json.state) board.state = answer.json.state;
    showError(board, messageFor(answer));
    if (answer.status === 401) showLogin();
  }
  drawBoard(board);
  return answer.status === 200;
}

function press(number, output) {
  const board = view.boards.get(number);
  if (!board || board.pending.has(output)) return;
  const body = {};
  body["s" + output] = "ON";
  send(number, [output], body, "/api/boards/" + number);
}

function toggle(number, output) {
  const board = view.boards.get(number);
  if (!board || board.pending.has(output)) return;
  const body = {};
  body["s" + output] = isOn(board.state, output) ? "OFF" : "ON";
  send(number, [output], body, "/api/boards/" + number);
}

function allOff(number) {
  if (view.boards.get(number)?.busy) return;
  send(number, OUTPUTS, { s1: "OFF", s2: "OFF", s3: "OFF", s4: "OFF" }, "/api/boards/" + number);
}

async function resend(number) {
  if (view.boards.get(number)?.busy) return;
  if (await send(number, [], undefined, "/api/boards/" + number + "/resend")) {
    const board = view.boards.get(number);
    board.section.querySelector(".when").textContent = T.resent;
  }
}

// ---- live stream ----

function openStream() {
  if (view.stream) view.stream.close();
  const stream = new EventSource("/api/events");
  view.stream = stream;
  stream.addEventListener("boards", (e) => { showAll(JSON.parse(e.data)); showLive(true); });
  stream.addEventListener("board", (e) => showBoard(JSON.parse(e.data)));
  stream.addEventListener("transmitter", (e) => showTransmitter(JSON.parse(e.data).transmitter === "online"));
  stream.addEventListener("error", async () => {
    showLive(false);
    if (stream.readyState !== EventSource.CLOSED) return;  // the browser retries by itself
    // Closed for good: refused (login, too many streams). Find out why, then retry.
    const session = await api("GET", "/api/session");
    if (session.status === 200 && !session.json.authenticated) return showLogin();
    setTimeout(openStream, 3000);
  });
}

// ---- login ----

// Until the login, the transmitter's state is not known: no pill claims one.
function showLogin() {
  if (view.stream) { view.stream.close(); view.stream = null; }
  $("transmitter").hidden = true;
  $("login").hidden = false;
  $("boards").hidden = true;
  $("logout").hidden = true;
  $("password").focus();
}

async function login(event) {
  event.preventDefault();
  const field = $("password");
  const answer = await api("POST", "/api/login", { password: field.value });
  field.value = "";
  if (answer.status === 200) {
    $("login-error").textContent = "";
    startPage(true);
    return;
  }
  $("login-error").textContent = answer.status === 401 ? T.wrongPassword
    : answer.status === 429 ? T.tooMany(answer.json.retry_after || 1)
    : messageFor(answer);
}

async function logout() {
  await api("POST", "/api/logout");
  location.reload();
}

function startPage(withLogin) {
  const pill = $("transmitter");
  pill.textContent = T.connecting;
  pill.className = "pill";
  pill.hidden = false;
  $("login").hidden = true;
  $("boards").hidden = false;
  $("logout").hidden = !withLogin;
  openStream();
}

async function init() {
  applyTexts();
  $("login").addEventListener("submit", login);
  $("logout").addEventListener("click", logout);
  const session = await api("GET", "/api/session");
  if (session.status === 200 && !session.json.authenticated) return showLogin();
  startPage(session.json.login === "password");
}

// Countdowns move every second between the daemon's reports.
setInterval(() => {
  for (const left of document.querySelectorAll(".left")) {
    if (left.dataset.offAt) left.textContent = T.offIn(timeLeft(left.dataset.offAt));
  }
}, 1000);

init();
