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

  window.Kestrane = { refresh: refresh, chart: chart, openReveal: openReveal, csrfToken: function () { return token; } };
})();
