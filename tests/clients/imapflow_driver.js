// Drives Node's imapflow for the Tcl tests of postrix-imapd.
//
//     node imapflow_driver.js MODULES PORT
//
// MODULES is the node_modules folder that `npm ci` filled from this
// folder's package-lock.json. Reads one request a line on standard input
// and answers one line on standard output, a Tcl list {ok RESULT} or
// {error TEXT}. Words are separated by single spaces; NAME names a client.
//
//     open NAME USER PASSWORD [qresync]  connects to 127.0.0.1:PORT and
//                                  signs in (enabling QRESYNC when asked);
//                                  answers the capabilities, sorted
//     list NAME                    {path specialUse} of every mailbox
//     status NAME PATH             {messages M uidNext U unseen N highestModseq H}
//     select NAME PATH [UIDVALIDITY MODSEQ]  opens PATH (with QRESYNC from
//                                  that state): {exists E uidValidity V
//                                  uidNext U highestModseq H}
//     events NAME                  what the server told since the last call,
//                                  sorted: {vanished UID} per UID gone and
//                                  {flags UID FLAGS} per flag change
//     fetch NAME UIDS [SINCE]      per message, by UID: {uid flags subject
//                                  messageId}; with SINCE, only those changed
//                                  after that modseq (CHANGEDSINCE)
//     uids NAME                    the UIDs of the open mailbox (UID SEARCH ALL)
//     source NAME UID              the message as stored, as text
//     flag NAME UIDS FLAG...       adds the flags to the messages
//     append NAME PATH FILE FLAG...  appends FILE's bytes: {uid uidValidity}
//     waitExists NAME COUNT MS     waits up to MS ms for an EXISTS of at
//                                  least COUNT, told after the last one this
//                                  request answered; answers {count idling}:
//                                  whether the client sat in IDLE then
//     close NAME                   LOGOUT
//
// Exceptions are answered as {error "Name: message"}. With the environment
// variable IMAPFLOW_LOG set to a file, imapflow's log (the protocol
// exchange included) goes there.
"use strict";
const fs = require("fs");
const readline = require("readline");

const [modules, portText] = process.argv.slice(2);
const { ImapFlow } = require(require.resolve("imapflow", { paths: [modules] }));
const port = Number(portText);
const clients = new Map();
const logFile = process.env.IMAPFLOW_LOG;
const log = (level) => (entry) => fs.appendFileSync(logFile, level + " " + JSON.stringify(entry) + "\n");
const logger = logFile
  ? { trace: log("trace"), debug: log("debug"), info: log("info"), warn: log("warn"), error: log("error") }
  : false;

// value as a Tcl list element, in the form Tcl itself writes (bare, in
// braces, or with backslashes), so that a test can compare the text.
function tcl(value) {
  if (Array.isArray(value)) {
    return braced(value.map(tcl).join(" "));
  }
  if (value === null || value === undefined) {
    return "{}";
  }
  const text = String(value);
  if (text === "") {
    return "{}";
  }
  if (/^[^\s{}\[\]$"\\;#]+$/.test(text)) {
    return text;
  }
  return braced(text);
}

// text in braces when Tcl would read it back so, else with backslashes.
function braced(text) {
  if (text === "") {
    return "{}";
  }
  let depth = 0;
  let safe = !text.endsWith("\\");
  for (let i = 0; safe && i < text.length; i++) {
    if (text[i] === "\\") {
      i++;
    } else if (text[i] === "{") {
      depth++;
    } else if (text[i] === "}" && --depth < 0) {
      safe = false;
    }
  }
  if (safe && depth === 0 && !/[\x00-\x08\x0b-\x1f\x7f]/.test(text)) {
    return "{" + text + "}";
  }
  let out = "";
  for (const c of text) {
    const code = c.codePointAt(0);
    if ('\\"[]${};# '.includes(c)) {
      out += "\\" + c;
    } else if (c === "\n") {
      out += "\\n";
    } else if (c === "\r") {
      out += "\\r";
    } else if (c === "\t") {
      out += "\\t";
    } else if (code < 0x20 || code === 0x7f) {
      out += "\\x" + code.toString(16).padStart(2, "0");
    } else {
      out += c;
    }
  }
  return out;
}

function client(name) {
  const entry = clients.get(name);
  if (!entry) {
    throw new Error("no client " + name);
  }
  return entry;
}

// What the server told of the open mailbox: the count from its last EXISTS,
// and whether the client was in IDLE then.
function watch(entry) {
  entry.told = [];
  entry.events = [];
  entry.flow.on("exists", (data) => {
    entry.told.push({ count: data.count, idling: entry.flow.idling === true });
  });
  entry.flow.on("expunge", (data) => {
    entry.events.push(data.vanished ? ["vanished", data.uid] : ["expunge", data.seq]);
  });
  entry.flow.on("flags", (data) => {
    entry.events.push(["flags", data.uid === undefined ? "" : data.uid, [...data.flags].sort()]);
  });
}

const requests = {
  async open(name, user, password, mode) {
    const flow = new ImapFlow({
      qresync: mode === "qresync",
      host: "127.0.0.1",
      port,
      secure: false,
      doSTARTTLS: false,
      auth: { user, pass: password },
      logger,
      logRaw: Boolean(logFile),
      // IDLE as soon as the client is free (it waits 15 s by default).
      autoIdleDelay: 100,
    });
    const entry = { flow, told: [] };
    watch(entry);
    flow.on("error", () => {});
    await flow.connect();
    clients.set(name, entry);
    return [...flow.capabilities.keys()].sort();
  },
  async list(name) {
    const boxes = await client(name).flow.list();
    return boxes.map((box) => [box.path, box.specialUse || ""]);
  },
  async status(name, path) {
    const got = await client(name).flow.status(path, {
      messages: true,
      uidNext: true,
      unseen: true,
      highestModseq: true,
    });
    return ["messages", got.messages, "uidNext", got.uidNext, "unseen", got.unseen,
            "highestModseq", got.highestModseq === undefined ? "" : String(got.highestModseq)];
  },
  async select(name, path, uidValidity, changedSince) {
    const options = uidValidity === undefined ? {}
      : { uidValidity: BigInt(uidValidity), changedSince: BigInt(changedSince) };
    const box = await client(name).flow.mailboxOpen(path, options);
    return ["exists", box.exists, "uidValidity", String(box.uidValidity), "uidNext", box.uidNext,
            "highestModseq", box.highestModseq === undefined ? "" : String(box.highestModseq)];
  },
  async fetch(name, uids, since) {
    const options = { uid: true };
    if (since !== undefined) {
      options.changedSince = BigInt(since);
    }
    const out = [];
    for await (const message of client(name).flow.fetch(uids, { uid: true, flags: true, envelope: true },
                                                         options)) {
      out.push([message.uid, [...message.flags].sort(), message.envelope.subject || "",
                message.envelope.messageId || ""]);
    }
    return out.sort((a, b) => a[0] - b[0]);
  },
  async events(name) {
    const entry = client(name);
    const events = entry.events.splice(0);
    return events.sort((a, b) => String(a).localeCompare(String(b)));
  },
  async uids(name) {
    const found = await client(name).flow.search({ all: true }, { uid: true });
    return found.sort((a, b) => a - b);
  },
  async source(name, uid) {
    const message = await client(name).flow.fetchOne(uid, { source: true }, { uid: true });
    return message.source.toString("latin1");
  },
  async flag(name, uids, ...flags) {
    return await client(name).flow.messageFlagsAdd(uids, flags, { uid: true });
  },
  async append(name, path, file, ...flags) {
    const got = await client(name).flow.append(path, fs.readFileSync(file), flags);
    return [got.uid, String(got.uidValidity)];
  },
  async waitExists(name, countText, msText) {
    const entry = client(name);
    const count = Number(countText);
    const deadline = Date.now() + Number(msText);
    for (;;) {
      const at = entry.told.findIndex((one) => one.count >= count);
      if (at >= 0) {
        const told = entry.told[at];
        entry.told.splice(0, at + 1);
        return [told.count, told.idling ? 1 : 0];
      }
      if (Date.now() > deadline) {
        return [entry.told.length ? entry.told[entry.told.length - 1].count : "", 0];
      }
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  },
  async close(name) {
    await client(name).flow.logout();
    clients.delete(name);
    return "closed";
  },
};

const input = readline.createInterface({ input: process.stdin, terminal: false });
let queue = Promise.resolve();
input.on("line", (line) => {
  queue = queue.then(async () => {
    const [verb, ...words] = line.split(" ");
    let answer;
    try {
      if (!Object.hasOwn(requests, verb)) {
        throw new Error("unknown request " + verb);
      }
      answer = ["ok", await requests[verb](...words)];
    } catch (e) {
      const code = e.serverResponseCode ? "[" + e.serverResponseCode + "] " : "";
      answer = ["error", (e.name || "Error") + ": " + code + (e.responseText || e.message)];
    }
    process.stdout.write(answer.map(tcl).join(" ") + "\n");
  });
});
input.on("close", () => {
  queue.then(() => {
    for (const { flow } of clients.values()) {
      flow.close();
    }
    process.exit(0);
  });
});
