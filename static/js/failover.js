// The failover group page: its parts refresh themselves, the manual failover pop-up and the
// failback buttons post with the page's CSRF token and show the JSON reply.
(function () {
  "use strict";
  var K = window.Kestrane;
  if (!K) return;
  document.querySelectorAll("[data-refresh]").forEach(function (el) {
    K.refresh(el.id, el.getAttribute("data-refresh"), 10);
  });

  function showReply(target, reply) {
    if (!target) return;
    target.textContent = "";
    var ok = reply && reply.status === 1;
    target.appendChild(K.el("div", { class: "alert " + (ok ? "alert-success" : "alert-warning") + " reply-message",
                                     role: "alert", text: (reply && reply.message) || "" }));
  }

  // A pop-up form posts as a form and answers {"status", "message"} or {"status": 0, "html"}.
  document.addEventListener("submit", function (e) {
    var form = e.target.closest ? e.target.closest("form.json-form") : null;
    if (!form) return;
    e.preventDefault();
    fetch(form.getAttribute("action"), {
      method: "POST",
      headers: { Accept: "application/json", "X-CSRFToken": K.csrfToken() },
      credentials: "same-origin",
      body: new URLSearchParams(new FormData(form)),
    }).then(function (r) { return r.json(); }).then(function (reply) {
      var popup = form.closest(".failover-popup");
      if (reply.html && popup) {
        popup.outerHTML = reply.html;
        return;
      }
      showReply(popup ? popup.querySelector(".json-reply") : null, reply);
      if (reply.status === 1) form.remove();
    });
  });

  document.addEventListener("click", function (e) {
    var button = e.target.closest ? e.target.closest(".server-failback") : null;
    if (!button) return;
    e.preventDefault();
    fetch(button.getAttribute("data-url"), {
      method: "POST",
      headers: { Accept: "application/json", "X-CSRFToken": K.csrfToken() },
      credentials: "same-origin",
    }).then(function (r) { return r.json(); }).then(function (reply) {
      showReply(document.getElementById("failback-reply"), reply);
    });
  });
})();
