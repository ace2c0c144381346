// The same drain as bench_notify, on node-postgres and nodemailer: claim up to 20 pending
// notifications in one statement (locked with skipping, marked sent), send each by e-mail
// on a connection of its own (STARTTLS required, certificate checked), write the outcome,
// until a claim finds nothing. Prints one JSON line.
//
//   node drain.js DATABASE_URL [--nodelay]
// --nodelay: sockets send small writes at once (TCP_NODELAY, which libcurl sets by default).
// nodemailer leaves Nagle's algorithm on, and its SMTP dialogue then waits on delayed ACKs.
// Settings as the agent reads them: BRIMLET_SMTP_HOST, _PORT, _USER, _PASS, _FROM,
// _CA_FILE, BRIMLET_SERVER_URL.
"use strict";
const dns = require("dns");
const fs = require("fs");
const { Client } = require("pg");
const nodemailer = require("nodemailer");

const NODELAY = process.argv.includes("--nodelay");
if (NODELAY) {
  const net = require("net");
  const connect = net.Socket.prototype.connect;
  net.Socket.prototype.connect = function (...args) {
    this.setNoDelay(true);
    return connect.apply(this, args);
  };
}

const CLAIM = `
WITH picked AS (
  SELECT id FROM brimlet_notification WHERE status = 0
  ORDER BY created_at, id LIMIT 20 FOR UPDATE SKIP LOCKED
), claimed AS (
  UPDATE brimlet_notification n SET status = 1, sent_at = now()
  FROM picked WHERE n.id = picked.id
  RETURNING n.id, n.user_id, n.payload, n.created_at
)
SELECT c.id, u.email, c.payload FROM claimed c LEFT JOIN brimlet_user u ON u.id = c.user_id
ORDER BY c.created_at, c.id`;
const MARK = "UPDATE brimlet_notification SET status = $2, provider = $3, error = $4 WHERE id = $1";

async function main() {
  const env = process.env;
  const db = new Client({ connectionString: process.argv[2] });
  await db.connect();
  // nodemailer looks a host name up in the DNS itself (traffic beyond this machine, and slow
  // where there is no name server): the system's lookup, as ours uses, gives it the address,
  // and the name still decides the certificate check.
  const { address } = await dns.promises.lookup(env.BRIMLET_SMTP_HOST, { family: 4 });
  // Not pooled: every message opens a connection of its own, as the agent does.
  const transport = nodemailer.createTransport({
    host: address,
    port: Number(env.BRIMLET_SMTP_PORT || 587),
    secure: Number(env.BRIMLET_SMTP_PORT) === 465,
    requireTLS: true,
    auth: { user: env.BRIMLET_SMTP_USER, pass: env.BRIMLET_SMTP_PASS },
    tls: { ca: [fs.readFileSync(env.BRIMLET_SMTP_CA_FILE)], servername: env.BRIMLET_SMTP_HOST },
    connectionTimeout: 20000,
    greetingTimeout: 20000,
    socketTimeout: 20000,
  });
  const host = new URL(env.BRIMLET_SERVER_URL || "http://127.0.0.1:9999").hostname;
  const start = process.hrtime.bigint();
  let handled = 0;
  for (;;) {
    const { rows } = await db.query(CLAIM);
    if (rows.length === 0) break;
    for (const row of rows) {
      const p = row.payload || {};
      const name = typeof p.channel_name === "string" ? p.channel_name : "채널";
      const count = Number.isInteger(p.new) ? p.new : 0;
      try {
        await transport.sendMail({
          from: { name: "Brimlet", address: env.BRIMLET_SMTP_FROM },
          to: row.email,
          subject: `[Brimlet] ${name} 새 글 ${count}건`,
          text: `[Brimlet] '${name}'에 새 글 ${count}건이 수집되었습니다. ${host}`,
        });
        await db.query(MARK, [row.id, 1, "email", null]);
        handled += 1;
      } catch (e) {
        await db.query(MARK, [row.id, 2, "error", String(e).slice(0, 2000)]);
      }
    }
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await db.end();
  console.log(JSON.stringify({ name: NODELAY ? "nodemailer-nodelay" : "nodemailer", handled, seconds }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
