// Behaviour shared by every page: CSRF token on scripted requests, modal "reveal" links, polling
// of partial pages and chart set-up.
(function () {
  "use strict";
  var meta = document.querySelector('meta[name="csrf-token"]');
  var token = meta ? meta.getAttribute("content") : "";

  // Every request htmx sends carries the page's CSRF token.
  document.body.addEventListener("htmx:configRequest", function (e) {
    if (token) e.detail.headers["X-CSRFToken"] = token;
  });

  // Links with data-reveal-id open that modal; with data-reveal-ajax the link's address is
  // loaded into it first.
  function openReveal(link) {
    var id = link.getAttribute("data-reveal-id") || "reveal-modal";
    var ajax = link.getAttribute("data-reveal-ajax");
    var target = document.getElementById(id + "-content") || document.getElementById(id);
    var show = function () {
      var el = document.getElementById(id);
      if (el && window.tabler && window.tabler.Modal) window.tabler.Modal.getOrCreateInstance(el).show();
      else if (window.MicroModal) window.MicroModal.show(id);
    };
    if (ajax && ajax !== "false" && window.htmx && target) {
      var url = ajax === "true" ? link.getAttribute("href") : ajax;
      window.htmx.ajax("GET", url, { target: target, swap: "innerHTML" }).then(show);
    } else {
      show();
    }
  }
  document.addEventListener("click", function (e) {
    var link = e.target.closest ? e.target.closest("[data-reveal-id]") : null;
    if (!link) return;
    e.preventDefault();
    openReveal(link);
  });
  if (!window.tabler && window.MicroModal) window.MicroModal.init({ disableScroll: true, awaitCloseAnimation: false });

  // Kestrane.refresh(sectionId, url, seconds): reloads a part of the page from url every few
  // seconds (a partial page answers with the section's new inner markup).
  function refresh(sectionId, url, seconds) {
    var el = document.getElementById(sectionId);
    if (!el || !window.htmx) return;
    el.setAttribute("hx-get", url);
    el.setAttribute("hx-trigger", "every " + (seconds || 10) + "s");
    el.setAttribute("hx-swap", "innerHTML");
    window.htmx.process(el);
  }

  // Kestrane.chart(canvasId, config): a Chart.js chart when the page loaded the chart package.
  function chart(canvasId, config) {
    var el = document.getElementById(canvasId);
    if (!el || !window.Chart) return null;
    return new window.Chart(el, config);
  }

  // Helpers of the page scripts that build their screens themselves.

  // An element with attributes (a "class", "text" for its text, other names as attributes) and
  // children. Texts never become markup.
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      var v = attrs[k];
      if (v === undefined || v === null || v === false) return;
      if (k === "text") node.textContent = v;
      else if (k === "class") node.className = v;
      else node.setAttribute(k, v === true ? "" : v);
    });
    (children || []).forEach(function (c) {
      if (c) node.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    });
    return node;
  }

  // A JSON request with the page's CSRF token and session; resolves to {status, body}, the body
  // parsed when it is JSON and the text otherwise.
  function request(method, address, body) {
    var headers = { Accept: "application/json", "X-CSRFToken": token };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    return fetch(address, {
      method: method,
      headers: headers,
      credentials: "same-origin",
      body: body === undefined ? undefined : JSON.stringify(body),
    }).then(function (r) {
      return r.text().then(function (t) {
        var parsed = null;
        try { parsed = t ? JSON.parse(t) : null; } catch (e) { parsed = t; }
        return { status: r.status, body: parsed };
      });
    });
  }

  // Every text of an error document.
  function errorTexts(doc) {
    if (doc === null || doc === undefined) return [];
    if (typeof doc === "string") return [doc];
    if (typeof doc !== "object") return [String(doc)];
    var out = [];
    Object.keys(doc).forEach(function (k) { out = out.concat(errorTexts(doc[k])); });
    return out;
  }

  window.Kestrane = { refresh: refresh, chart: chart, openReveal: openReveal, csrfToken: function () { return token; },
                      el: el, request: request, errorTexts: errorTexts };
})();
