"use strict";
// Passkeys: the server sends WebAuthn options as JSON with bytes in
// base64url; what the authenticator makes goes back as form fields in
// base64url, with the page's form token.
(function () {
  if (!window.PublicKeyCredential || !navigator.credentials) return;

  function enc(buf) {
    const bytes = new Uint8Array(buf);
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }
  function dec(text) {
    const s = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4));
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }
  function ids(list) { return (list || []).map((c) => ({ type: c.type, id: dec(c.id) })); }

  async function post(url, fields) {
    return fetch(url, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" },
      body: new URLSearchParams(fields),
    });
  }
  // The server's JSON answer, or an Error carrying its message.
  async function answer(r) {
    let body = {};
    try { body = await r.json(); } catch (e) { /* not JSON: say what the status says */ }
    if (!r.ok) throw new Error(body.error || "The Gateway answered " + r.status + ".");
    return body;
  }
  function say(form, text) {
    const p = form.querySelector(".passkey-status");
    if (p) p.textContent = text;
  }
  function why(e) {
    if (e && e.name === "NotAllowedError") return "The passkey was not used (cancelled, or timed out).";
    return (e && e.message) || String(e);
  }
  async function getAssertion(options) {
    const pk = options.publicKey;
    pk.challenge = dec(pk.challenge);
    if (pk.allowCredentials) pk.allowCredentials = ids(pk.allowCredentials);
    const cred = await navigator.credentials.get({ publicKey: pk });
    const r = cred.response;
    return {
      credential_id: enc(cred.rawId),
      client_data: enc(r.clientDataJSON),
      authenticator_data: enc(r.authenticatorData),
      signature: enc(r.signature),
      user_handle: r.userHandle ? enc(r.userHandle) : "",
    };
  }

  const register = document.getElementById("passkey-register");
  if (register) {
    register.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const csrf = register.elements.csrf.value;
      try {
        say(register, "Waiting for your authenticator…");
        const options = await answer(await post("/ui/passkeys/options", { csrf: csrf }));
        const pk = options.publicKey;
        pk.challenge = dec(pk.challenge);
        pk.user.id = dec(pk.user.id);
        pk.excludeCredentials = ids(pk.excludeCredentials);
        const cred = await navigator.credentials.create({ publicKey: pk });
        await answer(await post("/ui/passkeys", {
          csrf: csrf,
          name: register.elements.name.value,
          client_data: enc(cred.response.clientDataJSON),
          attestation: enc(cred.response.attestationObject),
        }));
        location.assign("/ui/passkeys?done=passkey-added");
      } catch (e) {
        say(register, why(e));
      }
    });
  }

  const login = document.getElementById("passkey-login");
  if (login) {
    login.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const csrf = login.elements.csrf.value;
      try {
        say(login, "Waiting for your authenticator…");
        const options = await answer(await post("/ui/login/passkey/options", { csrf: csrf }));
        const fields = await getAssertion(options);
        fields.csrf = csrf;
        const done = await answer(await post("/ui/login/passkey", fields));
        location.assign(done.next || "/ui/");
      } catch (e) {
        say(login, why(e));
      }
    });
  }

  // Approval forms of rules that want a passkey, also those the pending
  // list adds later: the assertion, made for this request, goes with the
  // form.
  document.addEventListener("submit", async (ev) => {
    const form = ev.target;
    if (!(form instanceof HTMLFormElement) || !form.classList.contains("passkey")) return;
    ev.preventDefault();
    const id = form.elements.id.value;
    const csrf = form.elements.csrf.value;
    let status = form.querySelector(".passkey-status");
    if (!status) {
      status = document.createElement("p");
      status.className = "passkey-status";
      status.setAttribute("role", "status");
      form.append(status);
    }
    try {
      status.textContent = "Waiting for your passkey…";
      const options = await answer(await post("/ui/requests/" + encodeURIComponent(id) + "/passkey-options",
                                              { csrf: csrf }));
      const fields = await getAssertion(options);
      for (const [name, value] of Object.entries(fields)) {
        const input = document.createElement("input");
        input.type = "hidden";
        input.name = name;
        input.value = value;
        form.append(input);
      }
      form.submit();
    } catch (e) {
      status.textContent = why(e);
    }
  });
})();
