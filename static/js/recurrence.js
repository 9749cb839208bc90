// The recurrence widget of the scheduling popups and edit pages, and the popup form protocol.
//
// A widget is an element with the class "recurrence-widget" inside a form that holds the hidden
// fields freq, interval, byday, bymonthday, bysetpos and dtstart. Its "data-recurrence"
// attribute is the JSON the server gives for the action being edited (dtstart and, for a rule,
// freq, interval, bysetpos, bymonthday, count, until, byday with Monday = 0); the widget draws
// its controls from it and writes the hidden fields on every change:
//   freq       "None" for a one-off, else 0 yearly, 1 monthly, 2 weekly, 3 daily
//   interval   a whole number
//   byday      weekday numbers joined by "-" ("0-4" is Monday and Friday)
//   bymonthday days of the month joined by "-" (31 is the last day of every month)
//   bysetpos   one whole number (1 first ... -1 last) for "the first Monday" rules
//   dtstart    the start as "YYYY-MM-DD HH:MM"
//
// A popup form (class "scheduling-popup-form") is sent with fetch; the answer is JSON:
// {"status": 1, "message": html} when it was stored, {"status": 0, "html": page} when the form
// has errors (the popup is replaced by the page, errors in place). A bulk popup answers
// {"form_is_valid": 0, "html": page} for a form with errors and {"form_is_valid": 1, "status":
// -1, 0 or 1, "message": text} once it ran (nothing, some or every server scheduled).
(function () {
  "use strict";
  var DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
  var FREQS = [["None", "Does not repeat"], ["3", "Daily"], ["2", "Weekly"], ["1", "Monthly"], ["0", "Yearly"]];
  var POSITIONS = [["1", "first"], ["2", "second"], ["3", "third"], ["4", "fourth"], ["-1", "last"]];

  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === "text") e.textContent = attrs[k];
      else e.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) { e.appendChild(c); });
    return e;
  }

  function pad(n) { return (n < 10 ? "0" : "") + n; }

  // "2024-3-5 02:30 PM CET" (the server's widget format) -> "2024-03-05T14:30".
  function toInputValue(text) {
    var m = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::\d{2})?\s*(AM|PM)?)?/i.exec(text || "");
    if (!m) return "";
    var h = m[4] ? parseInt(m[4], 10) : 0;
    if (m[6]) {
      var pm = m[6].toUpperCase() === "PM";
      if (h === 12) h = pm ? 12 : 0;
      else if (pm) h += 12;
    }
    return m[1] + "-" + pad(+m[2]) + "-" + pad(+m[3]) + "T" + pad(h) + ":" + (m[5] || "00");
  }

  function field(form, name) {
    var f = form.querySelector('[name="' + name + '"]');
    if (!f) {
      f = el("input", { type: "hidden", name: name });
      form.appendChild(f);
    }
    return f;
  }

  function initWidget(box) {
    if (box.getAttribute("data-ready")) return;
    box.setAttribute("data-ready", "1");
    var form = box.closest("form");
    var data = {};
    try { data = JSON.parse(box.getAttribute("data-recurrence") || "{}") || {}; } catch (e) { data = {}; }
    var prefix = box.id || "recurrence";
    // A form sent back with errors keeps what was entered: the hidden fields win over the
    // stored action's data.
    var sent = form.querySelector('[name="freq"]');
    if (sent && sent.value) {
      var list = function (name) {
        var f = form.querySelector('[name="' + name + '"]');
        return f && f.value ? f.value.split("-").filter(Boolean).map(Number) : [];
      };
      var start0 = form.querySelector('[name="dtstart"]');
      var interval0 = form.querySelector('[name="interval"]');
      data = {
        dtstart: start0 ? start0.value : data.dtstart,
        freq: sent.value,
        interval: interval0 && interval0.value ? Number(interval0.value) : 1,
        byday: list("byday"), bymonthday: list("bymonthday"),
        bysetpos: (function () {
          var f = form.querySelector('[name="bysetpos"]');
          return f && f.value ? [Number(f.value)] : [];
        })()
      };
    }

    var freq = el("select", { id: prefix + "-freq", class: "form-select", "aria-label": "Repeats" });
    FREQS.forEach(function (f) { freq.appendChild(el("option", { value: f[0], text: f[1] })); });
    var interval = el("input", { id: prefix + "-interval", type: "number", min: "1", value: "1", class: "form-control", "aria-label": "Repeat every" });
    var start = el("input", { id: prefix + "-start", type: "datetime-local", class: "form-control", "aria-label": "Starts" });
    var dayBoxes = DAYS.map(function (d, i) {
      return el("input", { type: "checkbox", class: "form-check-input", value: String(i), id: prefix + "-day-" + i, "aria-label": d });
    });
    var weekly = el("div", { class: "recurrence-weekly mb-2" }, dayBoxes.map(function (b, i) {
      return el("label", { class: "form-check form-check-inline", for: b.id }, [b, el("span", { class: "form-check-label", text: DAYS[i] })]);
    }));
    var monthMode = el("select", { id: prefix + "-monthmode", class: "form-select", "aria-label": "Monthly on" }, [
      el("option", { value: "days", text: "on days of the month" }),
      el("option", { value: "position", text: "on the" })
    ]);
    var monthDays = el("input", { id: prefix + "-monthdays", type: "text", class: "form-control", placeholder: "1, 15, 31", "aria-label": "Days of the month" });
    var setpos = el("select", { id: prefix + "-setpos", class: "form-select", "aria-label": "Which" });
    POSITIONS.forEach(function (p) { setpos.appendChild(el("option", { value: p[0], text: p[1] })); });
    var posDay = el("select", { id: prefix + "-posday", class: "form-select", "aria-label": "Weekday" });
    DAYS.forEach(function (d, i) { posDay.appendChild(el("option", { value: String(i), text: d })); });
    var monthly = el("div", { class: "recurrence-monthly row g-2 mb-2" }, [
      el("div", { class: "col-auto" }, [monthMode]),
      el("div", { class: "col recurrence-monthdays" }, [monthDays]),
      el("div", { class: "col-auto recurrence-position" }, [setpos]),
      el("div", { class: "col-auto recurrence-position" }, [posDay])
    ]);
    var row = function (label, input) {
      return el("div", { class: "mb-2" }, [el("label", { class: "form-label", for: input.id, text: label }), input]);
    };
    var everyRow = row("Repeat every", interval);
    box.appendChild(row("Starts", start));
    box.appendChild(row("Repeats", freq));
    box.appendChild(everyRow);
    box.appendChild(weekly);
    box.appendChild(monthly);

    // Start from the stored action.
    start.value = toInputValue(data.dtstart);
    if (data.freq !== undefined && data.freq !== null) freq.value = String(data.freq);
    if (data.interval) interval.value = String(data.interval);
    (data.byday || []).forEach(function (d) { if (dayBoxes[d]) dayBoxes[d].checked = true; });
    if ((data.bysetpos || []).length) {
      monthMode.value = "position";
      setpos.value = String(data.bysetpos[0]);
      if ((data.byday || []).length) posDay.value = String(data.byday[0]);
    } else if ((data.bymonthday || []).length) {
      monthDays.value = data.bymonthday.map(function (d) { return d === -1 ? 31 : d; }).join(", ");
    }

    function write() {
      var f = freq.value;
      var repeating = f !== "None";
      everyRow.style.display = repeating ? "" : "none";
      weekly.style.display = f === "2" ? "" : "none";
      monthly.style.display = f === "1" ? "" : "none";
      var byPosition = monthMode.value === "position";
      Array.prototype.forEach.call(monthly.querySelectorAll(".recurrence-position"), function (c) { c.style.display = byPosition ? "" : "none"; });
      monthly.querySelector(".recurrence-monthdays").style.display = byPosition ? "none" : "";
      field(form, "freq").value = f;
      field(form, "interval").value = repeating ? interval.value : "";
      field(form, "dtstart").value = start.value ? start.value.replace("T", " ") : "";
      var byday = "", bymonthday = "", bysetpos = "";
      if (f === "2") {
        byday = dayBoxes.filter(function (b) { return b.checked; }).map(function (b) { return b.value; }).join("-");
      } else if (f === "1" && byPosition) {
        byday = posDay.value;
        bysetpos = setpos.value;
      } else if (f === "1") {
        bymonthday = monthDays.value.split(/[^0-9]+/).filter(Boolean).join("-");
      }
      field(form, "byday").value = byday;
      field(form, "bymonthday").value = bymonthday;
      field(form, "bysetpos").value = bysetpos;
    }
    box.addEventListener("change", write);
    box.addEventListener("input", write);
    write();
  }

  function initAll(root) {
    Array.prototype.forEach.call((root || document).querySelectorAll(".recurrence-widget"), initWidget);
  }

  // Popup forms answer in JSON; the popup shows the confirmation or the form again with errors.
  document.addEventListener("submit", function (e) {
    var form = e.target;
    if (!form.classList || !form.classList.contains("scheduling-popup-form")) return;
    e.preventDefault();
    var box = form.closest(".scheduling-popup") || form.parentNode;
    fetch(form.getAttribute("action") || window.location.href, {
      method: "POST",
      body: new FormData(form),
      credentials: "same-origin",
      headers: { "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" }
    }).then(function (r) { return r.json(); }).then(function (answer) {
      var invalid = answer.form_is_valid === 0 || (answer.form_is_valid === undefined && answer.status === 0);
      if (invalid && answer.html !== undefined) {
        var doc = new DOMParser().parseFromString(answer.html, "text/html");
        var fresh = doc.querySelector(".scheduling-popup");
        box.innerHTML = fresh ? fresh.innerHTML : answer.html;
        initAll(box);
      } else {
        // A bulk run answers -1 when nothing was scheduled and 0 when some servers failed.
        var kind = answer.status === -1 ? "danger" : answer.status === 0 ? "warning" : "success";
        var done = el("div", { class: "alert alert-" + kind + " scheduling-done", role: "status" });
        done.innerHTML = answer.message || "Scheduled.";
        box.innerHTML = "";
        box.appendChild(done);
      }
    }).catch(function () {
      var err = el("div", { class: "alert alert-danger", role: "alert", text: "The schedule could not be sent. Try again." });
      box.insertBefore(err, box.firstChild);
    });
  });

  document.addEventListener("DOMContentLoaded", function () { initAll(document); });
  document.addEventListener("htmx:afterSwap", function (e) { initAll(e.target); });
  window.KestraneRecurrence = { init: initAll };
})();
