// The rule list and editor of the rules pages. The shell page ("rules/", "listrules/",
// "editrule/<id>/") carries what the REST API does not serve in the form the editor needs (the
// action and frequency lists, event types, the caller and the groups, servers, cameras and users
// he sees); rules are read and written only through "api/rules/", their condition types through
// "api/rules/eventconditiontypes/", and the server and camera searches count through the two
// count services. Removal and undo are the site's own confirmation pages, reached by links.
(function () {
  "use strict";
  var root = document.getElementById("app");
  if (!root || !root.classList.contains("rules-app")) return;

  var data = JSON.parse(root.getAttribute("data-rules") || "{}");
  var apiRoot = root.getAttribute("data-api-root") || "/api/";
  var listUrl = root.getAttribute("data-list-url") || "/listrules/";
  var editUrl = root.getAttribute("data-edit-url") || "/editrule/";
  var removeUrl = root.getAttribute("data-remove-url") || "/removerule/";
  var serverCountsUrl = root.getAttribute("data-server-counts");
  var cameraCountsUrl = root.getAttribute("data-camera-counts");
  var me = data.user || {};

  // ---- lookups ----

  function index(list, key) {
    var out = {};
    (list || []).forEach(function (x) { out[x[key]] = x; });
    return out;
  }
  var eventTypes = index(data.eventTypes, "id");
  var groups = index(data.groups, "id");
  var servers = index(data.servers, "slug");
  var serversById = index(data.servers, "id");
  var cameras = index(data.cameras, "slug");
  var users = index(data.users, "slug");
  var actionTypes = index(data.ruleActionTypes, "id");
  var conditionTypes = {};

  function groupPath(id) {
    var names = [];
    var seen = {};
    for (var g = groups[id]; g && !seen[g.id]; g = groups[g.parent]) {
      seen[g.id] = true;
      names.unshift(g.name);
    }
    return names.join(" / ");
  }
  function userName(slug) {
    var u = users[slug];
    if (!u) return slug;
    if (slug === me.slug) return "me";
    var full = [u.first_name, u.last_name].filter(Boolean).join(" ");
    return full || u.username;
  }

  // ---- DOM and requests ----

  var el = window.Kestrane.el;
  var request = window.Kestrane.request;
  var texts = window.Kestrane.errorTexts;

  function option(value, label, selected) {
    var o = el("option", { value: String(value), text: label });
    o.selected = !!selected;
    return o;
  }
  function selected(select) {
    return Array.prototype.filter.call(select.options, function (o) { return o.selected; })
      .map(function (o) { return o.value; });
  }

  function loadConditionTypes() {
    return request("GET", apiRoot + "rules/eventconditiontypes/?limit=1000").then(function (r) {
      var rows = (r.body && (r.body.results || r.body)) || [];
      conditionTypes = index(Array.isArray(rows) ? rows : [], "id");
    });
  }

  function card(title, body) {
    return el("div", { class: "card mb-3" }, [
      el("div", { class: "card-header" }, [el("h2", { class: "card-title", text: title })]),
      el("div", { class: "card-body" }, body),
    ]);
  }
  function problem(text) {
    var box = el("div", { class: "alert alert-danger", id: "rule-errors", role: "alert" });
    box.textContent = text;
    return box;
  }

  // ---- the list ----

  function conditionText(c) {
    var type = conditionTypes[c.conditionType];
    var parts = [];
    var events = (c.eventTypes || []).map(function (id) {
      return eventTypes[id] ? eventTypes[id].name : "event " + id;
    });
    parts.push(events.length ? events.join(", ") : "Any event");
    if (type && type.name !== "no operation") {
      var when = type.name;
      if (c.durationInSeconds) when += " " + Math.round(c.durationInSeconds / 60) + " min";
      parts.push(when);
    }
    var where = []
      .concat((c.group || []).map(function (id) { return groupPath(id) || "group " + id; }))
      .concat((c.server || []).map(function (s) { return servers[s] ? servers[s].name : s; }))
      .concat((c.camera || []).map(function (s) { return cameras[s] ? cameras[s].name : s; }));
    if (where.length) parts.push("on " + where.join(", "));
    return parts.join(" ");
  }
  function actionText(a) {
    var type = actionTypes[a.actionType];
    var name = type ? type.name : "action " + a.actionType;
    return name + " (" + (a.batch ? "Batch" : "Immediately") + ") to " +
      ((a.userSlugs || []).map(userName).join(", ") || "nobody");
  }

  function showList() {
    var body = el("div", { id: "rule-list" }, [el("p", { class: "text-secondary", text: "Loading rules…" })]);
    root.replaceChildren(
      el("div", { class: "d-flex align-items-center mb-3" }, [
        el("h1", { class: "page-title me-auto", id: "title", text: "Rules" }),
        el("button", { type: "button", class: "btn btn-primary", id: "new-rule" }, [
          el("i", { class: "bi bi-plus-lg me-1" }), "New rule",
        ]),
      ]),
      body);
    root.querySelector("#new-rule").addEventListener("click", function () { showEditor(null); });
    return request("GET", apiRoot + "rules/?limit=1000").then(function (r) {
      if (r.status !== 200) {
        body.replaceChildren(problem(texts(r.body).join(" ") || "The rules could not be read."));
        return;
      }
      var rules = (r.body && r.body.results) || r.body || [];
      if (!rules.length) {
        body.replaceChildren(el("p", { class: "text-secondary", id: "no-rules", text: "No rules yet." }));
        return;
      }
      var rows = rules.map(function (rule) {
        var mine = rule.owner === me.slug;
        return el("tr", { class: "rule-row", "data-rule-id": String(rule.id) }, [
          el("td", { text: String(rule.id) }),
          el("td", { text: userName(rule.owner) }),
          el("td", { class: "rule-when" }, (rule.conditions || []).map(function (c) {
            return el("div", { text: conditionText(c) });
          })),
          el("td", { class: "rule-then" }, (rule.actions || []).map(function (a) {
            return el("div", { text: actionText(a) });
          })),
          el("td", { class: "text-end text-nowrap" }, [
            el("a", { class: "btn btn-sm btn-outline-primary me-1 edit-rule", href: editUrl + rule.id + "/", text: "Edit" }),
            mine ? el("a", { class: "btn btn-sm btn-outline-danger remove-rule", href: removeUrl + rule.id + "/", text: "Remove" }) : null,
          ]),
        ]);
      });
      body.replaceChildren(el("div", { class: "card" }, [
        el("div", { class: "table-responsive" }, [
          el("table", { class: "table table-vcenter card-table", id: "rules-table" }, [
            el("thead", {}, [el("tr", {}, ["#", "Owner", "When", "Then", ""].map(function (h) {
              return el("th", { text: h });
            }))]),
            el("tbody", {}, rows),
          ]),
        ]),
      ]));
    });
  }

  // ---- the editor ----

  // A search box over a grouped multiple select: it hides the options whose label lacks the
  // text and shows per group how many items the count service found.
  function searchable(select, countsUrl, placeholder) {
    var input = el("input", { type: "search", class: "form-control form-control-sm mb-1 picker-search", placeholder: placeholder });
    var timer = null;
    input.addEventListener("input", function () {
      clearTimeout(timer);
      timer = setTimeout(function () {
        var text = input.value.toLowerCase();
        Array.prototype.forEach.call(select.querySelectorAll("option"), function (o) {
          o.hidden = !!text && o.textContent.toLowerCase().indexOf(text) < 0 && !o.selected;
        });
        if (!countsUrl) return;
        request("GET", countsUrl + "?search=" + encodeURIComponent(input.value)).then(function (r) {
          var counts = (r.body && r.body.count) || {};
          Array.prototype.forEach.call(select.querySelectorAll("optgroup"), function (g) {
            var n = counts[g.getAttribute("data-key")];
            var base = g.getAttribute("data-label");
            g.label = text ? base + " (" + (n || "0") + ")" : base;
          });
        });
      }, 200);
    });
    return input;
  }
  function groupedSelect(cls, grouped, chosen) {
    var select = el("select", { class: "form-select " + cls, multiple: true, size: "6" });
    grouped.forEach(function (g) {
      var og = el("optgroup", { label: g.label, "data-label": g.label, "data-key": g.key });
      g.options.forEach(function (o) { og.appendChild(option(o.value, o.label, chosen.indexOf(String(o.value)) >= 0)); });
      select.appendChild(og);
    });
    return select;
  }
  function serverGroups() {
    var by = {};
    (data.servers || []).forEach(function (s) {
      (by[s.group] = by[s.group] || { key: String(s.group), label: groupPath(s.group) || "Servers", options: [] })
        .options.push({ value: s.slug, label: s.name });
    });
    return Object.keys(by).map(function (k) { return by[k]; })
      .sort(function (a, b) { return a.label < b.label ? -1 : a.label > b.label ? 1 : 0; });
  }
  function cameraGroups() {
    var by = {};
    (data.cameras || []).forEach(function (c) {
      var s = serversById[c.server];
      var key = s ? s.slug : String(c.server);
      (by[key] = by[key] || { key: key, label: s ? s.name : key, options: [] })
        .options.push({ value: c.slug, label: c.name });
    });
    return Object.keys(by).map(function (k) { return by[k]; });
  }
  function field(label, control) {
    return el("div", { class: "mb-2" }, [el("label", { class: "form-label", text: label }), control]);
  }

  function conditionBlock(c) {
    c = c || {};
    var type = el("select", { class: "form-select condition-type" });
    Object.keys(conditionTypes).forEach(function (id) {
      type.appendChild(option(id, conditionTypes[id].name, String(c.conditionType || 1) === id));
    });
    var minutes = el("input", { type: "number", min: "1", class: "form-control duration", value: c.durationInSeconds ? String(Math.round(c.durationInSeconds / 60)) : "" });
    var duration = field("Minutes", minutes);
    function toggle() {
      var t = conditionTypes[type.value];
      duration.hidden = !(t && t.is_duration_type);
    }
    type.addEventListener("change", toggle);
    var chosenEvents = (c.eventTypes || []).map(String);
    var events = el("select", { class: "form-select event-types", multiple: true, size: "6" });
    var plain = el("optgroup", { label: "Events" });
    var admin = el("optgroup", { label: "Administrative events" });
    (data.eventTypes || []).forEach(function (t) {
      (t.admin ? admin : plain).appendChild(option(t.id, t.name, chosenEvents.indexOf(String(t.id)) >= 0));
    });
    events.appendChild(plain);
    if (admin.children.length) events.appendChild(admin);
    var chosenGroups = (c.group || []).map(String);
    var groupSelect = el("select", { class: "form-select groups", multiple: true, size: "4" });
    (data.groups || []).map(function (g) { return { id: g.id, label: groupPath(g.id) }; })
      .sort(function (a, b) { return a.label < b.label ? -1 : 1; })
      .forEach(function (g) { groupSelect.appendChild(option(g.id, g.label, chosenGroups.indexOf(String(g.id)) >= 0)); });
    var serverSelect = groupedSelect("servers", serverGroups(), c.server || []);
    var cameraSelect = groupedSelect("cameras", cameraGroups(), c.camera || []);
    var block = el("fieldset", { class: "condition border rounded p-3 mb-3" }, [
      el("div", { class: "row" }, [
        el("div", { class: "col-md-4" }, [field("When the event", type), duration,
          field("Event types", events)]),
        el("div", { class: "col-md-4" }, [field("Groups", groupSelect),
          field("Servers", el("div", {}, [searchable(serverSelect, serverCountsUrl, "Search servers"), serverSelect]))]),
        el("div", { class: "col-md-4" }, [
          field("Cameras", el("div", {}, [searchable(cameraSelect, cameraCountsUrl, "Search cameras"), cameraSelect]))]),
      ]),
      el("button", { type: "button", class: "btn btn-sm btn-outline-secondary remove-condition", text: "Remove condition" }),
    ]);
    block.querySelector(".remove-condition").addEventListener("click", function () { block.remove(); });
    toggle();
    block.read = function () {
      var t = conditionTypes[type.value];
      var doc = {
        conditionType: Number(type.value),
        eventTypes: selected(events).map(Number),
        group: selected(groupSelect).map(Number),
        server: selected(serverSelect),
        camera: selected(cameraSelect),
      };
      if (t && t.is_duration_type) doc.durationInSeconds = minutes.value === "" ? null : Number(minutes.value) * 60;
      return doc;
    };
    return block;
  }

  function actionBlock(a) {
    a = a || { actionType: 1, batch: false, userSlugs: [me.slug] };
    var type = el("select", { class: "form-select action-type" });
    (data.ruleActionTypes || []).forEach(function (t) { type.appendChild(option(t.id, t.name, t.id === a.actionType)); });
    var frequency = el("select", { class: "form-select frequency" });
    (data.ruleFrequencyTypes || []).forEach(function (f) {
      frequency.appendChild(option(f.id, f.name, (f.name === "Batch") === !!a.batch));
    });
    var chosen = a.userSlugs || [];
    var targets = el("select", { class: "form-select target-users", multiple: true, size: "4" });
    (data.users || []).forEach(function (u) { targets.appendChild(option(u.slug, userName(u.slug), chosen.indexOf(u.slug) >= 0)); });
    var block = el("fieldset", { class: "action border rounded p-3 mb-3" }, [
      el("div", { class: "row" }, [
        el("div", { class: "col-md-4" }, [field("Action", type)]),
        el("div", { class: "col-md-4" }, [field("When", frequency)]),
        el("div", { class: "col-md-4" }, [field("Users", targets)]),
      ]),
      el("button", { type: "button", class: "btn btn-sm btn-outline-secondary remove-action", text: "Remove action" }),
    ]);
    block.querySelector(".remove-action").addEventListener("click", function () { block.remove(); });
    block.read = function () {
      var f = frequency.options[frequency.selectedIndex];
      return { actionType: Number(type.value), batch: !!f && f.textContent === "Batch", userSlugs: selected(targets) };
    };
    return block;
  }

  function showEditor(id) {
    var editing = id !== null;
    var loaded = editing ? request("GET", apiRoot + "rules/" + id + "/") : Promise.resolve({ status: 200, body: null });
    return loaded.then(function (r) {
      if (r.status !== 200) {
        root.replaceChildren(problem(texts(r.body).join(" ") || "The rule could not be read."));
        return;
      }
      var rule = r.body || { owner: me.slug, conditions: [{}], actions: [null] };
      var conditions = el("div", { id: "conditions" });
      var actions = el("div", { id: "actions" });
      (rule.conditions.length ? rule.conditions : [{}]).forEach(function (c) { conditions.appendChild(conditionBlock(c)); });
      (rule.actions.length ? rule.actions : [null]).forEach(function (a) { actions.appendChild(actionBlock(a)); });
      var errors = el("div", { id: "rule-problems" });
      var save = el("button", { type: "submit", class: "btn btn-primary", id: "save-rule", text: "Save" });
      var form = el("form", { id: "rule-form" }, [
        errors,
        card("Conditions", [conditions, el("button", { type: "button", class: "btn btn-sm btn-outline-primary", id: "add-condition", text: "Add condition" })]),
        card("Actions", [actions, el("button", { type: "button", class: "btn btn-sm btn-outline-primary", id: "add-action", text: "Add action" })]),
        el("div", {}, [save, " ", el("a", { class: "btn", href: listUrl, id: "cancel", text: "Cancel" })]),
      ]);
      form.querySelector("#add-condition").addEventListener("click", function () { conditions.appendChild(conditionBlock({})); });
      form.querySelector("#add-action").addEventListener("click", function () { actions.appendChild(actionBlock(null)); });
      form.addEventListener("submit", function (e) {
        e.preventDefault();
        var body = {
          owner: rule.owner,
          conditions: Array.prototype.map.call(conditions.children, function (b) { return b.read(); }),
          actions: Array.prototype.map.call(actions.children, function (b) { return b.read(); }),
        };
        save.disabled = true;
        request(editing ? "PUT" : "POST", apiRoot + "rules/" + (editing ? id + "/" : ""), body).then(function (w) {
          save.disabled = false;
          if (w.status === 200 || w.status === 201) {
            window.location.assign(listUrl);
            return;
          }
          errors.replaceChildren(problem(texts(w.body).join(" ") || "The rule was not saved (" + w.status + ")."));
        }, function () {
          save.disabled = false;
          errors.replaceChildren(problem("The rule was not saved: the server could not be reached."));
        });
      });
      root.replaceChildren(
        el("h1", { class: "page-title mb-3", id: "title", text: editing ? "Rule " + id : "New rule" }),
        form);
    });
  }

  var path = root.getAttribute("data-path") || "";
  var edit = path.match(/\/editrule\/(\d+)\/?$/);
  loadConditionTypes().then(function () {
    if (edit) return showEditor(edit[1]);
    return showList();
  }).catch(function (e) {
    root.replaceChildren(problem("The rules page failed: " + e.message));
  });
})();
