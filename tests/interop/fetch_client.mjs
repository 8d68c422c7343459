// Node's built-in fetch against the running service: statuses, headers and bodies as a
// JavaScript program sees them, the redirect followed or not, the connection kept and used
// again, and what JSON.parse makes of integers above 2^53.
// Arguments: the service's base URL, the SHA-256 of the largest reply as fetched directly,
// and the running total before this program adds to it.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";

const [base, bigSha256, totalBefore] = process.argv.slice(2);
const big = "9200527969062830400";

async function get(path, init) {
    const reply = await fetch(base + path, init);
    return { reply, text: await reply.text() };
}

// Connections the service holds open right now, counted on its side (port 8080 in /proc).
function establishedOnServicePort() {
    let count = 0;
    for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
        for (const line of readFileSync(table, "utf8").trim().split("\n").slice(1)) {
            const [, local, , state] = line.trim().split(/\s+/);
            count += local.endsWith(":1F90") && state === "01" ? 1 : 0;
        }
    }
    return count;
}

let { reply, text } = await get("/teiler/12");
assert.equal(reply.status, 200);
assert.equal(reply.headers.get("content-type"), "application/json");
assert.equal(reply.headers.get("content-length"), "35");
assert.deepEqual(JSON.parse(text), { Wert: 12, Teiler: [1, 2, 3, 4, 6, 12] });

// The chunked 1.77 MB reply arrives byte for byte; parsed, its numbers above 2^53 are rounded:
// the text says 9200527969062830400, the number is 9200527969062830080.
({ reply, text } = await get(`/teiler/${big}`));
assert.equal(reply.status, 200);
assert.equal(createHash("sha256").update(text).digest("hex"), bigSha256);
const parsed = JSON.parse(text);
assert.ok(text.startsWith(`{"Wert":${big},`));
assert.notEqual(BigInt(parsed.Wert), BigInt(big));
assert.equal(BigInt(parsed.Wert), 9200527969062830080n);
assert.equal(parsed.Teiler.length, 161280);

({ reply, text } = await get("/addierer", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ Wert: 2.5 }),
}));
assert.equal(reply.status, 201);
assert.deepEqual(JSON.parse(text), { Hinzu: 2, Addierer: Number(totalBefore) + 2 });

// fetch follows the redirect by itself; asked not to, it shows the 301 and its Location.
({ reply, text } = await get("//teiler/12"));
assert.equal(reply.status, 200);
assert.ok(reply.redirected);
assert.equal(reply.url, `${base}/teiler/12`);
({ reply, text } = await get("//teiler/12", { redirect: "manual" }));
assert.equal(reply.status, 301);
assert.equal(reply.headers.get("location"), "/teiler/12");

for (const [path, init, status, body] of [
    ["/teiler/12/", undefined, 404, "404 page not found\n"],
    ["/teiler/12", { method: "DELETE" }, 405, ""],
    ["/teiler/1.5", undefined, 400, ""],
    ["/addierer", { method: "POST", body: "{}" }, 400, ""],
]) {
    ({ reply, text } = await get(path, init));
    assert.equal(reply.status, status, path);
    assert.equal(text, body, path);
}

// Eleven requests, kept connections: one, and a second that fetch opens when it follows a
// redirect before the first connection is handed back (measured with Node 18 and 20).
const open = establishedOnServicePort();
assert.ok(open >= 1 && open <= 2, `${open} connections open`);
console.log("fetch: all checks passed");
