// The camera detail page: the 24-hour event chart from the page's chart data.
(function () {
  "use strict";
  var canvas = document.getElementById("camera-event-chart");
  if (!canvas || !window.Chart) return;
  // "['0:00',3],['1:00',0],..." as the server writes it.
  var entries = JSON.parse("[" + (canvas.getAttribute("data-chart") || "").replace(/'/g, '"') + "]");
  new window.Chart(canvas, {
    type: "bar",
    data: {
      labels: entries.map(function (e) { return e[0]; }),
      datasets: [{ label: "Events", data: entries.map(function (e) { return e[1]; }) }],
    },
    options: { animation: false, plugins: { legend: { display: false } } },
  });
})();
