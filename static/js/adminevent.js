// The administrative event detail page (/adminevent/<id>): the event's summary, change map,
// comments and history, and its acknowledgement, all through the REST API under
// /api/adminevents/. Does nothing on other pages of the single-page application.
(function () {
  "use strict";
  var root = document.getElementById("app");
  if (!root) return;
  var match = /^\/adminevent\/(\d+)$/.exec(root.getAttribute("data-path") || "");
  if (!match) return;
  var K = window.Kestrane, el = K.el;
  var base = "/api/adminevents/" + match[1] + "/";

  function field(label, value) {
    return el("div", { class: "row mb-1" }, [
      el("dt", { class: "col-sm-3" }, [label]),
      el("dd", { class: "col-sm-9", "data-field": label }, [value === null || value === undefined ? "" : String(value)]),
    ]);
  }

  function changes(map) {
    if (!map || typeof map !== "object" || !Object.keys(map).length)
      return el("p", { class: "text-secondary", id: "no-changes" }, ["No recorded changes."]);
    var rows = Object.keys(map).map(function (k) {
      var v = map[k], old = v && typeof v === "object" ? v.old : v, now = v && typeof v === "object" ? v["new"] : "";
      return el("tr", {}, [el("td", {}, [k]), el("td", {}, [old === null || old === undefined ? "" : JSON.stringify(old)]),
                           el("td", {}, [now === null || now === undefined ? "" : JSON.stringify(now)])]);
    });
    return el("table", { class: "table table-sm", id: "changes" }, [
      el("thead", {}, [el("tr", {}, [el("th", {}, ["field"]), el("th", {}, ["before"]), el("th", {}, ["after"])])]),
      el("tbody", {}, rows),
    ]);
  }

  function list(id, rows, text) {
    if (!rows.length) return el("p", { class: "text-secondary", id: id }, ["None"]);
    return el("ul", { class: "list-unstyled", id: id }, rows.map(function (r) { return el("li", {}, [text(r)]); }));
  }

  function message(text, kind) {
    var box = document.getElementById("event-message");
    if (box) box.replaceChildren(el("div", { class: "alert alert-" + (kind || "danger") }, [text]));
  }

  function render(event, comments, history) {
    var acknowledged = !!event.acktime;
    var ack = el("button", { class: "btn btn-primary", id: "acknowledge", type: "button" },
                 [acknowledged ? "Unacknowledge" : "Acknowledge"]);
    ack.addEventListener("click", function () {
      K.request("PUT", base + "acknowledge/", { ack: !acknowledged }).then(function (r) {
        if (r.status !== 200) return message(K.errorTexts(r.body).join(" "));
        load();
      });
    });
    var text = el("textarea", { class: "form-control", id: "comment-text", rows: "2" }, []);
    var post = el("button", { class: "btn mt-2", id: "add-comment", type: "button" }, ["Add comment"]);
    post.addEventListener("click", function () {
      K.request("POST", base + "comments/", { comment: text.value }).then(function (r) {
        if (r.status !== 201) return message(K.errorTexts(r.body).join(" "));
        load();
      });
    });
    root.replaceChildren(
      el("div", { class: "page-header mb-3" }, [el("h2", { class: "page-title", id: "event-title" },
                                                 ["Admin event " + event.id])]),
      el("div", { id: "event-message" }, []),
      el("div", { class: "card mb-3" }, [el("div", { class: "card-body" }, [
        el("p", { class: "lead", id: "event-summary" }, [event.composed_summary]),
        el("dl", {}, [
          field("event type", event.event_type ? event.event_type.display_name : ""),
          field("timestamp", event.timestamp),
          field("action", event.operation),
          field("user", event.actor_label),
          field("target", event.entity_label),
          field("hostname", event.hostname),
          field("address", event.host_ip),
          field("group", event.group_context),
          field("acknowledge time", event.acktime),
        ]),
        ack,
      ])]),
      el("div", { class: "card mb-3" }, [el("div", { class: "card-header" }, [el("h3", { class: "card-title" }, ["Changes"])]),
                                         el("div", { class: "card-body" }, [changes(event.key_changes)])]),
      el("div", { class: "card mb-3" }, [el("div", { class: "card-header" }, [el("h3", { class: "card-title" }, ["Comments"])]),
        el("div", { class: "card-body" }, [
          list("comments", comments, function (c) { return c.created + " " + (c.user || "") + ": " + c.comment; }),
          text, post])]),
      el("div", { class: "card mb-3" }, [el("div", { class: "card-header" }, [el("h3", { class: "card-title" }, ["History"])]),
        el("div", { class: "card-body" }, [
          list("history", history, function (h) { return h.created + " " + (h.user || "") + ": " + h.action_type; })])])
    );
  }

  function load() {
    Promise.all([K.request("GET", base), K.request("GET", base + "comments/"), K.request("GET", base + "history/")])
      .then(function (answers) {
        if (answers[0].status !== 200) {
          root.replaceChildren(el("div", { class: "alert alert-danger", id: "event-missing" },
                                  ["Request failed: admin event not found."]));
          return;
        }
        var byTime = function (a, b) { return a.created < b.created ? -1 : a.created > b.created ? 1 : a.id - b.id; };
        render(answers[0].body, (answers[1].body || []).slice().sort(byTime), (answers[2].body || []).slice().sort(byTime));
      });
  }
  load();
})();
