// The identity provider settings screen ("idpsetup/"). The installation has one provider: the
// first row of "api/oauth/providers", which a root administrator reads with every field but the
// client secret. Saving creates it when there is none and otherwise changes it in place; a
// secret left empty keeps the stored one. The API's refusals are shown beside their fields.
(function () {
  "use strict";
  var root = document.getElementById("app");
  if (!root || !root.classList.contains("idp-app")) return;

  var url = root.getAttribute("data-providers-url") || "/api/oauth/providers/";

  // The editable settings, in the order shown. `kind`: text (default), url, secret or switch.
  var FIELDS = [
    { name: "issuer_url", label: "Issuer URL", kind: "url",
      help: "The provider's address; its discovery document is read below it." },
    { name: "private_client_id", label: "Client ID",
      help: "The confidential client that this server signs users and recorders in with." },
    { name: "private_client_secret", label: "Client secret", kind: "secret" },
    { name: "public_client_id", label: "Public client ID",
      help: "The client that the desktop client signs in with." },
    { name: "authorization_code_scope", label: "Sign-in scopes",
      help: "Scopes asked for at a user's sign-in, separated by blanks." },
    { name: "client_credentials_scope", label: "Recorder login scopes", optional: true,
      help: "Scopes asked for with the recorders' logins; empty asks for none." },
    { name: "groups_claim_name", label: "Groups claim",
      help: "The claim that lists the user's provider groups." },
    { name: "ssl_verification", label: "Verify the provider's TLS certificate", kind: "switch" },
  ];

  var el = window.Kestrane.el;
  var request = window.Kestrane.request;
  var texts = window.Kestrane.errorTexts;

  function alertBox(id, level, text) {
    return el("div", { class: "alert alert-" + level, id: id, role: "alert", text: text });
  }

  function control(f, provider) {
    var value = provider ? provider[f.name] : undefined;
    if (f.kind === "switch") {
      var box = el("input", { type: "checkbox", class: "form-check-input", id: "id_" + f.name, name: f.name });
      box.checked = value === undefined ? true : !!value;
      return box;
    }
    var input = el("input", {
      type: f.kind === "secret" ? "password" : f.kind === "url" ? "url" : "text",
      class: "form-control",
      id: "id_" + f.name,
      name: f.name,
      autocomplete: f.kind === "secret" ? "new-password" : "off",
    });
    if (f.kind === "secret") {
      input.placeholder = provider ? "Stored; leave empty to keep it" : "";
    } else if (value !== undefined && value !== null) {
      input.value = String(value);
    } else if (!provider && f.name === "authorization_code_scope") {
      input.value = "openid profile email";
    } else if (!provider && f.name === "groups_claim_name") {
      input.value = "groups";
    }
    return input;
  }

  function row(f, input, provider) {
    var error = el("div", { class: "invalid-feedback", id: "error-" + f.name });
    if (f.kind === "switch") {
      return el("div", { class: "mb-3 form-check form-switch" }, [
        input, el("label", { class: "form-check-label", for: input.id, text: f.label }), error,
      ]);
    }
    var help = f.kind === "secret"
      ? "Stored enciphered and never shown again."
      : f.help;
    return el("div", { class: "mb-3" }, [
      // A stored secret is kept when none is given.
      el("label", { class: "form-label" + (f.optional || (f.kind === "secret" && provider) ? "" : " required"), for: input.id, text: f.label }),
      input,
      error,
      help ? el("small", { class: "form-hint", text: help }) : null,
    ]);
  }

  function status(provider) {
    function when(v) { return v ? String(v) : "not read yet"; }
    return el("div", { class: "card mb-3", id: "idp-status" }, [
      el("div", { class: "card-header" }, [el("h2", { class: "card-title", text: "Provider documents" })]),
      el("div", { class: "card-body" }, [
        el("dl", { class: "row mb-0" }, [
          el("dt", { class: "col-5", text: "Discovery document" }),
          el("dd", { class: "col-7", id: "openid-config-read", text: when(provider && provider.openid_config_last_refreshed) }),
          el("dt", { class: "col-5", text: "Key set" }),
          el("dd", { class: "col-7", id: "jwks-read", text: when(provider && provider.jwks_last_refreshed) }),
        ]),
      ]),
    ]);
  }

  function show(provider, notice) {
    var inputs = {};
    var rows = FIELDS.map(function (f) {
      inputs[f.name] = control(f, provider);
      return row(f, inputs[f.name], provider);
    });
    var problems = el("div", { id: "idp-problems" });
    var save = el("button", { type: "submit", class: "btn btn-primary", id: "save-idp", text: "Save" });
    var form = el("form", { id: "idp-form", novalidate: true }, [
      problems,
      el("div", { class: "card mb-3" }, [
        el("div", { class: "card-header" }, [el("h2", { class: "card-title", text: "OpenID Connect provider" })]),
        el("div", { class: "card-body" }, rows),
        el("div", { class: "card-footer text-end" }, [save]),
      ]),
    ]);

    function clearErrors() {
      problems.replaceChildren();
      FIELDS.forEach(function (f) {
        inputs[f.name].classList.remove("is-invalid");
        var e = form.querySelector("#error-" + f.name);
        e.textContent = "";
        e.classList.remove("d-block");
      });
    }
    function showErrors(doc, fallback) {
      var rest = [];
      if (doc && typeof doc === "object" && !Array.isArray(doc)) {
        Object.keys(doc).forEach(function (k) {
          var e = inputs[k] ? form.querySelector("#error-" + k) : null;
          if (!e) { rest = rest.concat(texts(doc[k])); return; }
          inputs[k].classList.add("is-invalid");
          e.textContent = texts(doc[k]).join(" ");
          e.classList.add("d-block");
        });
      } else {
        rest = texts(doc);
      }
      if (rest.length || !doc) problems.replaceChildren(alertBox("idp-errors", "danger", rest.join(" ") || fallback));
    }

    form.addEventListener("submit", function (e) {
      e.preventDefault();
      clearErrors();
      var body = {};
      FIELDS.forEach(function (f) {
        var input = inputs[f.name];
        if (f.kind === "switch") body[f.name] = input.checked;
        else if (f.kind === "secret") { if (input.value !== "") body[f.name] = input.value; }
        else if (f.optional && input.value.trim() === "") body[f.name] = null;
        else body[f.name] = input.value.trim();
      });
      save.disabled = true;
      var write = provider ? request("PATCH", url + provider.id + "/", body) : request("POST", url, body);
      write.then(function (w) {
        save.disabled = false;
        if (w.status === 200 || w.status === 201) {
          show(w.body, "The identity provider settings were saved.");
          return;
        }
        showErrors(w.body, "The settings were not saved (" + w.status + ").");
      }, function () {
        save.disabled = false;
        showErrors(null, "The settings were not saved: the server could not be reached.");
      });
    });

    root.replaceChildren.apply(root, [
      el("h1", { class: "page-title mb-3", id: "title", text: "Identity provider" }),
      notice ? alertBox("idp-saved", "success", notice) : null,
      el("div", { class: "row" }, [
        el("div", { class: "col-lg-8" }, [form]),
        el("div", { class: "col-lg-4" }, [status(provider)]),
      ]),
    ].filter(Boolean));
  }

  request("GET", url + "?limit=1").then(function (r) {
    if (r.status !== 200) {
      root.replaceChildren(alertBox("idp-errors", "danger", texts(r.body).join(" ") || "The provider settings could not be read."));
      return;
    }
    var rows = (r.body && (r.body.results || r.body)) || [];
    show(Array.isArray(rows) && rows.length ? rows[0] : null, null);
  }).catch(function (e) {
    root.replaceChildren(alertBox("idp-errors", "danger", "The provider settings screen failed: " + e.message));
  });
})();
