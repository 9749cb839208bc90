// The directory pages: their status, association and notice parts refresh themselves.
(function () {
  "use strict";
  var K = window.Kestrane;
  if (!K) return;
  document.querySelectorAll("[data-refresh]").forEach(function (el) {
    K.refresh(el.id, el.getAttribute("data-refresh"), 10);
  });
})();
