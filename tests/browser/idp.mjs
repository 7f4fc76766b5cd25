// An OpenID provider for tests: oidc-provider (pinned in package.json) on
// 127.0.0.1, with the clients and people of a JSON file, a plain login and
// consent page a browser script can fill, and a control API under /control/
// that lets a test rotate the signing keys, change or remove people, and
// make the token endpoint hand out a spoilt ID token.
//
//   node idp.mjs config.json
//
// config.json:
//   { "port": 0,                       // 0: a free port
//     "host": "127.0.0.1",             // or "localhost": the issuer's host name
//     "control_token": "<random>",     // bearer token of /control/
//     "groups_claim": "groups",        // the claim that carries a person's groups
//     "groups_scope": "openid",        // the scope that releases it ("openid": always)
//     "clients": [{ "client_id", "client_secret", "redirect_uris": [...],
//                   "id_token_signed_response_alg": "RS256" | "ES256" | "EdDSA" }],
//     "users": [{ "id", "password", "email", "email_verified", "name",
//                 "preferred_username", "groups": [...] }] }
//
// Prints "READY <issuer>" on standard output once it listens; everything
// else goes to standard error.
//
// Control API (loopback peers with "Authorization: Bearer <control_token>"):
//   POST   /control/rotate-keys  {"drop_old": false}  new keys sign from now on;
//                                                     with drop_old the old ones leave the JWKS
//   PUT    /control/users/<id>   {"groups": [...], ...} changes (or adds) a person
//   DELETE /control/users/<id>                          no more sign-in, codes refused
//   POST   /control/tamper       {"mode": "signature"|"audience"|"expired"|"nonce"|"none"}
//                                spoils every ID token the token endpoint hands out until "none"

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';

import Provider, { interactionPolicy } from 'oidc-provider';

// Only the READY line belongs on standard output.
console.log = console.info = console.error;

const kBodyLimit = 64 * 1024;
const kBodyDeadlineMs = 10000;
const kTamperModes = new Set(['none', 'signature', 'audience', 'expired', 'nonce']);

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const groupsClaim = config.groups_claim || 'groups';
const groupsScope = config.groups_scope || 'openid';
const controlToken = Buffer.from(config.control_token || '');
if (controlToken.length < 16) throw new Error('control_token: at least 16 characters');

const users = new Map((config.users || []).map((u) => [u.id, { ...u }]));
let tamperMode = 'none';
// Signing keys, newest first: each generation has one key per algorithm.
let keys = [];
let generation = 0;
// Cookies stay valid across the providers a key rotation makes.
const cookieKeys = [crypto.randomBytes(32).toString('base64url')];

function newKeys() {
  generation += 1;
  const made = [
    ['RS256', crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey],
    ['ES256', crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey],
    ['EdDSA', crypto.generateKeyPairSync('ed25519').privateKey],
  ];
  return made.map(([alg, key]) => ({
    alg,
    key,
    jwk: { ...key.export({ format: 'jwk' }), alg, use: 'sig', kid: `${alg.toLowerCase()}-${generation}-${crypto.randomBytes(4).toString('hex')}` },
  }));
}

function claimsOf(id, u) {
  return {
    sub: id,
    email: u.email,
    email_verified: u.email_verified,
    name: u.name,
    preferred_username: u.preferred_username,
    [groupsClaim]: u.groups,
  };
}

function providerConfig() {
  const policy = interactionPolicy.base();
  // A session whose person was removed asks for a new sign-in.
  policy.get('login').checks.push(new interactionPolicy.Check('account_removed', 'the account is gone', (ctx) =>
    ctx.oidc.session.accountId && !users.has(ctx.oidc.session.accountId)));
  const scopeClaims = { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name', 'preferred_username'] };
  scopeClaims[groupsScope] = [...(scopeClaims[groupsScope] || []), groupsClaim];
  return {
    clients: (config.clients || []).map((c) => ({
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_basic',
      id_token_signed_response_alg: 'RS256',
      ...c,
    })),
    jwks: { keys: keys.map((k) => k.jwk) },
    cookies: { keys: cookieKeys },
    claims: scopeClaims,
    scopes: ['openid', 'offline_access', ...Object.keys(scopeClaims).filter((s) => s !== 'openid')],
    // Claims of the scopes go into the ID token too, as most company
    // providers do, not only to the userinfo endpoint.
    conformIdTokenClaims: false,
    pkce: { required: () => true, methods: ['S256'] },
    features: { devInteractions: { enabled: false } },
    interactions: { policy, url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    findAccount: async (ctx, id) => {
      const u = users.get(id);
      if (!u) return undefined;
      return { accountId: id, claims: async () => claimsOf(id, users.get(id) || u) };
    },
    renderError: async (ctx, out) => {
      ctx.type = 'html';
      ctx.body = page('Error', `<h1>Error</h1><p id="error">${esc(out.error)}: ${esc(out.error_description)}</p>`);
    },
  };
}

let provider;
let issuer;

function makeProvider() {
  const p = new Provider(issuer, providerConfig());
  p.use(tamperTokens);
  return { provider: p, handler: p.callback() };
}

function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title, body) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${esc(title)}</title></head><body>${body}</body></html>`;
}

function loginPage(uid, message) {
  return page('Sign in', `<h1>Sign in</h1>${message ? `<p id="error">${esc(message)}</p>` : ''}
<form method="post" action="/interaction/${esc(uid)}/login">
<label>Login <input name="login" autocomplete="username" autofocus></label>
<label>Password <input name="password" type="password" autocomplete="current-password"></label>
<button type="submit">Sign in</button></form>`);
}

function consentPage(uid, clientId, scopes) {
  return page('Consent', `<h1>Allow ${esc(clientId)}?</h1><p>Scopes: ${esc(scopes.join(' '))}</p>
<form method="post" action="/interaction/${esc(uid)}/confirm"><button type="submit">Continue</button></form>
<form method="post" action="/interaction/${esc(uid)}/abort"><button type="submit">Cancel</button></form>`);
}

// --- spoilt ID tokens ------------------------------------------------------

function b64json(part) {
  return JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
}

function sign(header, payload) {
  const input = `${Buffer.from(JSON.stringify(header)).toString('base64url')}.${Buffer.from(JSON.stringify(payload)).toString('base64url')}`;
  const k = keys.find((x) => x.jwk.kid === header.kid);
  if (!k) throw new Error(`no signing key ${header.kid}`);
  let sig;
  switch (header.alg) {
    case 'RS256': sig = crypto.sign('sha256', Buffer.from(input), k.key); break;
    case 'ES256': sig = crypto.sign('sha256', Buffer.from(input), { key: k.key, dsaEncoding: 'ieee-p1363' }); break;
    case 'EdDSA': sig = crypto.sign(null, Buffer.from(input), k.key); break;
    default: throw new Error(`cannot sign ${header.alg}`);
  }
  return `${input}.${sig.toString('base64url')}`;
}

function tamper(idToken, mode) {
  const [h, p, s] = idToken.split('.');
  if (mode === 'signature') {
    const sig = Buffer.from(s, 'base64url');
    sig[sig.length >> 1] ^= 0x01;
    return `${h}.${p}.${sig.toString('base64url')}`;
  }
  const header = b64json(h);
  const payload = b64json(p);
  const now = Math.floor(Date.now() / 1000);
  if (mode === 'audience') payload.aud = 'someone-else';
  if (mode === 'nonce') payload.nonce = `${payload.nonce ?? ''}-not-yours`;
  if (mode === 'expired') {
    // Well past any clock leeway, and still issued before it expired.
    payload.iat = now - 1200;
    payload.exp = now - 600;
  }
  return sign(header, payload);
}

async function tamperTokens(ctx, next) {
  await next();
  if (tamperMode === 'none' || ctx.method !== 'POST' || ctx.path !== '/token') return;
  if (ctx.body && typeof ctx.body.id_token === 'string') {
    ctx.body = { ...ctx.body, id_token: tamper(ctx.body.id_token, tamperMode) };
  }
}

// --- requests --------------------------------------------------------------

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    const timer = setTimeout(() => { reject(new Error('body too slow')); req.destroy(); }, kBodyDeadlineMs);
    req.on('data', (c) => {
      size += c.length;
      if (size > kBodyLimit) { clearTimeout(timer); reject(new Error('body too large')); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => { clearTimeout(timer); resolve(Buffer.concat(chunks).toString('utf8')); });
    req.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

function send(res, status, type, body) {
  res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
  res.end(body);
}

const json = (res, status, value) => send(res, status, 'application/json', JSON.stringify(value));
const html = (res, status, text) => send(res, status, 'text/html; charset=utf-8', text);

function fromLoopback(req) {
  const a = req.socket.remoteAddress || '';
  return a.startsWith('127.') || a === '::1' || a.startsWith('::ffff:127.');
}

function authorized(req) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  if (!m) return false;
  const given = Buffer.from(m[1]);
  return given.length === controlToken.length && crypto.timingSafeEqual(given, controlToken);
}

function jwksKids() {
  return keys.map((k) => k.jwk.kid);
}

async function control(req, res, path) {
  if (!fromLoopback(req) || !authorized(req)) return json(res, 401, { error: 'unauthorized' });
  const text = await readBody(req);
  const body = text ? JSON.parse(text) : {};
  if (req.method === 'POST' && path === 'rotate-keys') {
    const fresh = newKeys();
    // The newest keys come first: the provider signs with the first key of an algorithm.
    keys = body.drop_old ? fresh : [...fresh, ...keys];
    ({ provider, handler } = makeProvider());
    return json(res, 200, { kids: jwksKids() });
  }
  const user = /^users\/([^/]+)$/.exec(path);
  if (user) {
    const id = decodeURIComponent(user[1]);
    if (req.method === 'PUT') {
      users.set(id, { ...(users.get(id) || {}), ...body, id });
      return json(res, 200, claimsOf(id, users.get(id)));
    }
    if (req.method === 'DELETE') {
      return json(res, users.delete(id) ? 200 : 404, {});
    }
  }
  if (req.method === 'POST' && path === 'tamper') {
    if (!kTamperModes.has(body.mode)) return json(res, 400, { error: `unknown mode ${body.mode}` });
    tamperMode = body.mode;
    return json(res, 200, { mode: tamperMode });
  }
  return json(res, 404, { error: 'no such control' });
}

async function interaction(req, res, uid, action) {
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) return html(res, 400, page('Error', '<p id="error">interaction mismatch</p>'));
  const { prompt, params } = details;
  if (req.method === 'GET') {
    if (prompt.name === 'login') return html(res, 200, loginPage(uid));
    return html(res, 200, consentPage(uid, params.client_id, String(params.scope || '').split(' ')));
  }
  const form = new URLSearchParams(await readBody(req));
  if (action === 'login') {
    const u = users.get(form.get('login') || '');
    const given = Buffer.from(form.get('password') || '');
    const want = Buffer.from(u ? u.password || '' : '');
    if (!u || !want.length || given.length !== want.length || !crypto.timingSafeEqual(given, want)) {
      return html(res, 200, loginPage(uid, 'Invalid login or password.'));
    }
    return provider.interactionFinished(req, res, { login: { accountId: u.id } }, { mergeWithLastSubmission: false });
  }
  if (action === 'abort') {
    return provider.interactionFinished(req, res, { error: 'access_denied', error_description: 'refused by the person' },
      { mergeWithLastSubmission: false });
  }
  if (action === 'confirm' && prompt.name === 'consent') {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
    const d = prompt.details;
    if (d.missingOIDCScope) grant.addOIDCScope(d.missingOIDCScope.join(' '));
    if (d.missingOIDCClaims) grant.addOIDCClaims(d.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(d.missingResourceScopes || {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    return provider.interactionFinished(req, res, { consent: details.grantId ? {} : { grantId } },
      { mergeWithLastSubmission: true });
  }
  return html(res, 400, page('Error', '<p id="error">unexpected step</p>'));
}

let handler;

const server = http.createServer(async (req, res) => {
  const path = (req.url || '/').split('?')[0];
  try {
    if (path.startsWith('/control/')) return await control(req, res, path.slice('/control/'.length));
    const step = /^\/interaction\/([^/]+)(?:\/(login|confirm|abort))?$/.exec(path);
    if (step) return await interaction(req, res, step[1], step[2]);
    return handler(req, res);
  } catch (e) {
    console.error(`${req.method} ${path}: ${e.stack || e}`);
    if (!res.headersSent) json(res, 400, { error: String(e.message || e) });
    else res.end();
  }
});

server.listen(config.port || 0, '127.0.0.1', () => {
  issuer = `http://${config.host === 'localhost' ? 'localhost' : '127.0.0.1'}:${server.address().port}`;
  keys = newKeys();
  ({ provider, handler } = makeProvider());
  process.stdout.write(`READY ${issuer}\n`);
});

for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => { server.close(); process.exit(0); });
