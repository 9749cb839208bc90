// The dashboard's alert charts: each chart reads its [type name, total] pairs from the JSON in
// its data-chart attribute (no inline script), and is drawn again whenever htmx swaps its table.
(function () {
  "use strict";
  function draw(root) {
    var holders = (root || document).querySelectorAll(".alert-chart[data-chart]");
    Array.prototype.forEach.call(holders, function (holder) {
      if (holder.getAttribute("data-drawn") || !window.Chart) return;
      var pairs;
      try {
        pairs = JSON.parse(holder.getAttribute("data-chart") || "[]");
      } catch (e) {
        pairs = [];
      }
      var canvas = document.createElement("canvas");
      holder.appendChild(canvas);
      holder.setAttribute("data-drawn", "1");
      new window.Chart(canvas, {
        type: "bar",
        data: {
          labels: pairs.map(function (p) { return String(p[0]); }),
          datasets: [{ label: "Events", data: pairs.map(function (p) { return Number(p[1]); }) }]
        },
        options: { animation: false, plugins: { legend: { display: false } } }
      });
    });
  }
  document.addEventListener("DOMContentLoaded", function () { draw(document); });
  document.body.addEventListener("htmx:afterSettle", function (e) { draw(e.target.parentNode || document); });
  draw(document);
})();
