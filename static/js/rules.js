// The rule list and editor of the rules pages. The shell page ("rules/", "listrules/",
// "editrule/<id>/") carries what the REST API does not serve in the form the editor needs (the
// action and frequency lists, event types, the caller and the groups he sees); rules are read and
// written only through "api/rules/", their condition types through
// "api/rules/eventconditiontypes/". The recorders, cameras and users a rule names come page by
// page from the REST lists ("api/servers/", "api/cameras/", "api/rules/users/"): the pickers
// search and page through them, and the names of the ones a rule already names are read by
// slug. While searching, the pickers' groups show what the two count services count. Removal
// and undo are the site's own confirmation pages, reached by links.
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
  var pageSize = Number(root.getAttribute("data-page-size")) || 50;

  // ---- lookups ----

  function index(list, key) {
    var out = {};
    (list || []).forEach(function (x) { out[x[key]] = x; });
    return out;
  }
  var eventTypes = index(data.eventTypes, "id");
  var groups = index(data.groups, "id");
  var actionTypes = index(data.ruleActionTypes, "id");
  var conditionTypes = {};
  // The recorders, cameras and users read so far, by slug.
  var known = { servers: {}, cameras: {}, users: {} };
  if (me.slug) known.users[me.slug] = { slug: me.slug, username: me.username };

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
    var u = known.users[slug];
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

  // ---- the REST lists behind the pickers ----

  var sources = {
    servers: {
      url: apiRoot + "servers/", fields: "slug,name,group_id", ordering: "name,slug", search: "name__icontains",
      label: function (s) { return s.name; },
      group: function (s) { return { key: String(s.group_id), label: groupPath(s.group_id) || "Servers" }; },
    },
    cameras: {
      url: apiRoot + "cameras/", fields: "slug,name,server,server_name", ordering: "name,slug", search: "name__icontains",
      label: function (c) { return c.name; },
      group: function (c) { return { key: String(c.server), label: c.server_name || String(c.server) }; },
    },
    users: {
      url: apiRoot + "rules/users/", fields: "slug,username,first_name,last_name", ordering: "username", search: "search",
      label: function (u) { return userName(u.slug); },
      group: null,
    },
  };
  function query(params) {
    return Object.keys(params).filter(function (k) { return params[k] !== "" && params[k] !== undefined; })
      .map(function (k) { return encodeURIComponent(k) + "=" + encodeURIComponent(params[k]); }).join("&");
  }
  function rowsOf(kind, r) {
    if (r.status !== 200) throw new Error(texts(r.body).join(" ") || "the list answered " + r.status);
    var rows = (r.body && r.body.results) || [];
    rows.forEach(function (x) { known[kind][x.slug] = x; });
    return rows;
  }
  // One page of `kind` from `offset`, narrowed to the names holding `text`.
  function listPage(kind, text, offset) {
    var s = sources[kind];
    var params = { limit: pageSize, offset: offset, ordering: s.ordering, fields: s.fields };
    if (text) params[s.search] = text;
    return request("GET", s.url + "?" + query(params)).then(function (r) {
      return { rows: rowsOf(kind, r), count: r.body.count, more: !!r.body.next };
    });
  }
  // Reads the records of `slugs` not read yet, a few dozen to a request; slugs the caller does
  // not see stay unknown.
  function learn(kind, slugs) {
    var s = sources[kind];
    var missing = [];
    slugs.forEach(function (x) { if (x && !known[kind][x] && missing.indexOf(x) < 0) missing.push(x); });
    var asks = [];
    for (var i = 0; i < missing.length; i += 40) {
      var chunk = missing.slice(i, i + 40);
      asks.push(request("GET", s.url + "?" + query({ slug__in: chunk.join(","), limit: chunk.length, fields: s.fields }))
        .then(function (r) { if (r.status === 200) rowsOf(kind, r); }));
    }
    return Promise.all(asks);
  }
  // Everything `rules` name, read before they are shown.
  function learnNamed(rules) {
    var named = { servers: [], cameras: [], users: [] };
    rules.forEach(function (rule) {
      if (rule.owner) named.users.push(rule.owner);
      (rule.conditions || []).forEach(function (c) {
        c = c || {};
        named.servers = named.servers.concat(c.server || []);
        named.cameras = named.cameras.concat(c.camera || []);
      });
      (rule.actions || []).forEach(function (a) { if (a) named.users = named.users.concat(a.userSlugs || []); });
    });
    return Promise.all(Object.keys(named).map(function (kind) { return learn(kind, named[kind]); }));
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
      .concat((c.server || []).map(function (s) { return known.servers[s] ? known.servers[s].name : s; }))
      .concat((c.camera || []).map(function (s) { return known.cameras[s] ? known.cameras[s].name : s; }));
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
      return learnNamed(rules).then(function () { showRules(body, rules); });
    });
  }
  function showRules(body, rules) {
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
  }

  // ---- the editor ----

  // A picker over the REST list of `kind`: a search box, a multiple select holding the chosen
  // items and the pages read so far (in option groups where the kind has them, whose labels
  // carry the count service's numbers while a search is on) and "More" for the next page. The
  // chosen items stay chosen whatever the search shows. `picker.read()` gives the chosen slugs.
  function picker(kind, cls, chosen, placeholder, countsUrl) {
    var s = sources[kind];
    var select = el("select", { class: "form-select " + cls, multiple: true, size: "6" });
    var input = el("input", { type: "search", class: "form-control form-control-sm mb-1 picker-search", placeholder: placeholder });
    var more = el("button", { type: "button", class: "btn btn-sm btn-outline-secondary picker-more", text: "More" });
    var status = el("small", { class: "text-secondary ms-2 picker-status" });
    // What the caller does not see is not offered (nor kept on saving).
    var picked = chosen.map(String).filter(function (slug) { return known[kind][slug]; });
    var text = "", offset = 0, asked = 0, counted = 0, counts = {};
    var shown = {}, optgroups = {};

    function container(row) {
      if (!s.group) return select;
      var g = s.group(row);
      if (optgroups[g.key]) return optgroups[g.key];
      var og = el("optgroup", { label: g.label, "data-label": g.label, "data-key": g.key });
      var after = Array.prototype.find.call(select.children, function (x) { return x.getAttribute("data-label") > g.label; });
      select.insertBefore(og, after || null);
      optgroups[g.key] = og;
      return og;
    }
    function add(row) {
      if (shown[row.slug]) return;
      shown[row.slug] = option(row.slug, s.label(row), picked.indexOf(row.slug) >= 0);
      container(row).appendChild(shown[row.slug]);
    }
    function relabel() {
      Object.keys(optgroups).forEach(function (key) {
        var base = optgroups[key].getAttribute("data-label");
        optgroups[key].label = text ? base + " (" + (counts[key] || "0") + ")" : base;
      });
    }
    function load(fresh) {
      var ask = ++asked;
      var from = fresh ? 0 : offset;
      more.disabled = true;
      return listPage(kind, text, from).then(function (page) {
        if (ask !== asked) return;
        if (fresh) {
          select.replaceChildren();
          shown = {};
          optgroups = {};
          picked.forEach(function (slug) { add(known[kind][slug]); });
        }
        page.rows.forEach(add);
        offset = from + page.rows.length;
        more.hidden = !page.more;
        more.disabled = false;
        status.textContent = page.count ? offset + " of " + page.count : "None found";
        relabel();
      }, function (e) {
        if (ask !== asked) return;
        more.disabled = false;
        status.textContent = "Not loaded: " + e.message;
      });
    }
    function count() {
      var ask = ++counted;
      counts = {};
      if (!countsUrl || !text) return;
      request("GET", countsUrl + "?" + query({ search: text })).then(function (r) {
        if (ask !== counted) return;
        counts = (r.body && r.body.count) || {};
        relabel();
      });
    }
    select.addEventListener("change", function () {
      Object.keys(shown).forEach(function (slug) {
        var at = picked.indexOf(slug);
        if (shown[slug].selected && at < 0) picked.push(slug);
        if (!shown[slug].selected && at >= 0) picked.splice(at, 1);
      });
    });
    var timer = null;
    input.addEventListener("input", function () {
      clearTimeout(timer);
      timer = setTimeout(function () {
        text = input.value.trim();
        count();
        load(true);
      }, 200);
    });
    more.addEventListener("click", function () { load(false); });
    load(true);
    var box = el("div", { class: "picker picker-" + kind }, [input, select, el("div", { class: "mt-1" }, [more, status])]);
    box.read = function () { return selected(select); };
    return box;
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
    var serverPicker = picker("servers", "servers", c.server || [], "Search servers", serverCountsUrl);
    var cameraPicker = picker("cameras", "cameras", c.camera || [], "Search cameras", cameraCountsUrl);
    var block = el("fieldset", { class: "condition border rounded p-3 mb-3" }, [
      el("div", { class: "row" }, [
        el("div", { class: "col-md-4" }, [field("When the event", type), duration,
          field("Event types", events)]),
        el("div", { class: "col-md-4" }, [field("Groups", groupSelect),
          field("Servers", serverPicker)]),
        el("div", { class: "col-md-4" }, [field("Cameras", cameraPicker)]),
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
        server: serverPicker.read(),
        camera: cameraPicker.read(),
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
    var targets = picker("users", "target-users", a.userSlugs || [], "Search users", null);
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
      return { actionType: Number(type.value), batch: !!f && f.textContent === "Batch", userSlugs: targets.read() };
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
      return learnNamed([rule]).then(function () { editor(id, rule); });
    });
  }
  function editor(id, rule) {
    var editing = id !== null;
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
