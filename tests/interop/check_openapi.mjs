// docs/openapi.yaml against the OpenAPI 3.1 schema, its examples against its own schemas, and
// every example against a freshly started service: each request example is sent in document
// order and the reply must be the response example of the same name, byte for byte.
// Arguments: the description, the node_modules folder holding the pinned tools, the base URL.
import assert from "node:assert/strict";
import { request } from "node:http";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [apiPath, nodeModules, base] = process.argv.slice(2);
const requireTool = createRequire(join(resolve(nodeModules), "tools.js"));
const load = async (name) => import(pathToFileURL(requireTool.resolve(name)).href);
const { Validator } = await load("@seriousme/openapi-schema-validator");
const YAML = await load("yaml");
const Ajv2020 = (await load("ajv/dist/2020.js")).default;

const failures = [];
function check(ok, name, detail = "") {
    if (!ok) {
        failures.push(name);
        console.log(`FAIL ${name}: ${detail}`);
    }
    return ok;
}

// 1. The document itself.
const validator = new Validator();
const result = await validator.validate(apiPath);
check(result.valid && validator.version === "3.1", "valid OpenAPI 3.1",
      JSON.stringify(result.errors, null, 1));
const api = validator.resolveRefs();

// The same document with every integer kept exact (BigInt), for what goes on the wire.
const { readFileSync } = await import("node:fs");
const exactApi = YAML.parse(readFileSync(apiPath, "utf8"), { intAsBigInt: true });

// Compact JSON as the service writes it, exact for integers beyond 2^53.
function compact(value) {
    if (typeof value === "bigint") return value.toString();
    if (Array.isArray(value)) return `[${value.map(compact).join(",")}]`;
    if (value !== null && typeof value === "object") {
        return `{${Object.entries(value).map(([k, v]) => `${JSON.stringify(k)}:${compact(v)}`).join(",")}}`;
    }
    return JSON.stringify(value);
}

// 2. Every example fits its schema. int64 is checked as an integer; doubles cannot tell the
// last few values below 2^63 apart, the exact comparison with the real replies does.
const ajv = new Ajv2020({ strict: true, allErrors: true });
ajv.addFormat("int64", { type: "number", validate: Number.isInteger });
ajv.addKeyword("x-example-names");
function fits(schema, value, name) {
    const validate = ajv.compile(schema);
    check(validate(value), `example ${name} fits its schema`, ajv.errorsText(validate.errors));
}
const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
for (const [path, item] of Object.entries(api.paths)) {
    for (const method of methods.filter((m) => item[m])) {
        const op = item[method];
        for (const p of op.parameters ?? []) {
            for (const [name, ex] of Object.entries(p.examples ?? {})) {
                // Request examples for 400 replies are meant not to fit.
                const refused = Object.values(op.responses).some((r) => r["x-example-names"]?.includes(name));
                if (!refused) fits(p.schema, ex.value, `${method} ${path} ${name}`);
            }
        }
        const media = [
            ...Object.entries(op.requestBody?.content ?? {}),
            ...Object.values(op.responses).flatMap((r) => Object.entries(r.content ?? {})),
        ];
        for (const [type, m] of media) {
            for (const [name, ex] of Object.entries(m.examples ?? {})) {
                const refused = Object.values(op.responses).some((r) => r["x-example-names"]?.includes(name));
                if (!refused) fits(m.schema, ex.value, `${method} ${path} ${type} ${name}`);
            }
        }
    }
}

// 3. The examples as real exchanges. node:http sends the path as written (fetch would clean
// "//" and "..") and follows no redirect.
function exchange(method, path, body, headers = {}) {
    return new Promise((resolve, reject) => {
        const req = request(base + path, { method, headers, path }, (reply) => {
            const parts = [];
            reply.on("data", (d) => parts.push(d));
            reply.on("end", () => resolve({ status: reply.statusCode, headers: reply.headers,
                                            text: Buffer.concat(parts).toString("utf8") }));
        });
        req.on("error", reject);
        req.end(body);
    });
}

for (const [path, item] of Object.entries(exactApi.paths)) {
    for (const method of methods.filter((m) => item[m])) {
        const op = item[method];
        const resolvedOp = api.paths[path][method];
        const requests = [];
        for (const p of op.parameters ?? []) {
            for (const [name, ex] of Object.entries(p.examples ?? {})) {
                requests.push({ name, path: path.replace(`{${p.name}}`, ex.value) });
            }
        }
        for (const [type, m] of Object.entries(op.requestBody?.content ?? {})) {
            for (const [name, ex] of Object.entries(m.examples ?? {})) {
                requests.push({ name, path, body: compact(ex.value), headers: { "content-type": type } });
            }
        }
        for (const r of requests) {
            const label = `${method.toUpperCase()} ${r.path} (${r.name})`;
            const reply = await exchange(method.toUpperCase(), r.path, r.body, r.headers);
            const [status, response] = Object.entries(op.responses).find(([, resp]) =>
                Object.values(resp.content ?? {}).some((m) => m.examples?.[r.name]) ||
                resp["x-example-names"]?.includes(r.name)) ?? [];
            if (!check(status !== undefined, label, "no response names this example")) continue;
            check(String(reply.status) === status, label, `status ${reply.status}, want ${status}`);
            const [type, m] = Object.entries(response.content ?? {})
                .find(([, media]) => media.examples?.[r.name]) ?? [];
            if (type === undefined) {
                check(reply.text === "", label, `body ${reply.text}`);
                continue;
            }
            check(reply.headers["content-type"] === type, label, `type ${reply.headers["content-type"]}`);
            check(reply.text === compact(m.examples[r.name].value), label, `body ${reply.text}`);
            // And the real reply fits the schema (the exact bytes were compared just above).
            fits(resolvedOp.responses[status].content[type].schema, JSON.parse(reply.text), label);
        }
    }
}

// The router's own replies, each once although both paths refer to them.
const seen = new Set();
for (const item of Object.values(api.paths)) {
    for (const op of methods.filter((m) => item[m]).map((m) => item[m])) {
        for (const [status, response] of Object.entries(op.responses)) {
            for (const r of response["x-example-requests"] ?? []) {
                const label = `${r.method} ${r.path} (${status})`;
                if (seen.has(label)) continue;
                seen.add(label);
                const reply = await exchange(r.method, r.path);
                check(String(reply.status) === status, label, `status ${reply.status}`);
                check(r.location === undefined || reply.headers.location === r.location, label,
                      `Location ${reply.headers.location}`);
                const [type, m] = Object.entries(response.content ?? {})[0] ?? [];
                check(reply.text === (m?.example ?? ""), label, `body ${JSON.stringify(reply.text)}`);
                check(type === undefined || reply.headers["content-type"] === type, label,
                      `type ${reply.headers["content-type"]}`);
                for (const [field, h] of Object.entries(response.headers ?? {})) {
                    check(h.schema.const === undefined || reply.headers[field.toLowerCase()] === h.schema.const,
                          label, `${field}: ${reply.headers[field.toLowerCase()]}`);
                }
            }
        }
    }
}

assert.ok(seen.size > 0 && failures.length === 0, `${failures.length} check(s) failed`);
console.log("openapi: all checks passed");
