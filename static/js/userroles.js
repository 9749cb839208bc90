// The role list and the role editor: drawn from and written to the role resources of the REST
// API. Texts never become markup.
(function () {
  "use strict";
  var K = window.Kestrane;
  var app = document.getElementById("app");
  if (!K || !app) return;
  var api = app.getAttribute("data-api");
  var superuser = app.getAttribute("data-superuser") === "1";
  var el = K.el;

  var PRIVILEGES = [
    ["Viewing", ["Live", "LiveCameras", "LiveGroups", "LiveMaps", "LiveViews", "Tessmere", "Ptz",
                 "TwoWayAudio", "EventMonitor", "LiveSaveImage", "LivePrintImage", "WebPanels"]],
    ["Searching", ["Search", "SearchCameras", "SearchGroups", "SearchMaps", "SearchViews",
                   "SearchEvents", "SearchCases", "SaveImage", "PrintImage", "BurnDisc", "Export",
                   "SmartSearch", "SearchEventMetadata"]],
    ["Configuration", ["Users", "Views", "Cases", "UserViews", "PtzPreset", "RestrictedViews"]],
    ["General", ["VideoPush"]],
  ];
  var PRIORITIES = [["ptzPriority", "PTZ Priority"], ["twoWayAudioPriority", "Two-way Audio Priority"],
                    ["remoteClientPriority", "Remote Client Priority"]];

  function show(children) {
    app.textContent = "";
    children.forEach(function (c) { app.appendChild(c); });
  }
  function problem(text) {
    return el("div", { class: "alert alert-warning", role: "alert", id: "app-error", text: text });
  }
  function words(name) {
    return name.replace(/([a-z])([A-Z])/g, "$1 $2");
  }

  function list() {
    Promise.all([K.request("GET", api + "userroles/?limit=1000&ordering=name"),
                 K.request("GET", api + "organization/groups/?limit=1000&fields=id,name")]).then(function (replies) {
      var reply = replies[0];
      if (reply.status !== 200 || replies[1].status !== 200)
        return show([problem("The user roles could not be read.")]);
      var groupNames = {};
      (replies[1].body.results || []).forEach(function (g) { groupNames[g.id] = g.name; });
      var rows = (reply.body.results || []).map(function (role) {
        return el("tr", { "data-slug": role.slug }, [
          el("td", {}, [el("a", { href: app.getAttribute("data-detail") + role.slug + "/", text: role.name })]),
          el("td", { text: groupNames[role.group] || "" }),
          el("td", {}, [superuser && role.is_editable
            ? el("a", { href: app.getAttribute("data-edit") + role.slug + "/", title: "Edit user role" },
                 [el("i", { class: "bi bi-pencil" })]) : null]),
        ]);
      });
      if (!rows.length)
        rows.push(el("tr", {}, [el("td", { colspan: "3", class: "text-secondary", text: "No user roles match search criteria" })]));
      show([
        el("div", { class: "page-header mb-3" }, [
          el("h2", { class: "page-title", text: "User roles" }),
          superuser ? el("a", { class: "btn btn-primary ms-auto", id: "add-user-role", href: app.getAttribute("data-add"), text: "Add User Role" }) : null,
        ]),
        el("div", { class: "card" }, [el("table", { class: "table card-table", id: "role-table" }, [
          el("thead", {}, [el("tr", {}, [el("th", { text: "Name" }), el("th", { text: "group" }), el("th", { text: "actions" })])]),
          el("tbody", {}, rows),
        ])]),
      ]);
    });
  }

  function editor(slug) {
    var loads = [K.request("GET", api + "organization/groups/?limit=1000&fields=id,name")];
    if (slug) loads.push(K.request("GET", api + "userroles/" + encodeURIComponent(slug) + "/"));
    Promise.all(loads).then(function (replies) {
      if (replies.some(function (r) { return r.status !== 200; }))
        return show([problem("The user role could not be read.")]);
      var groups = replies[0].body.results || [];
      var role = slug ? replies[1].body : { name: "", group: groups.length ? groups[0].id : null, RestrictedViews: false,
                                            ptzPriority: 1, twoWayAudioPriority: 1, remoteClientPriority: 1 };
      var errors = el("div", { id: "form-errors" });
      var name = el("input", { class: "form-control", name: "name", id: "id_name", maxlength: "128", value: role.name });
      var group = el("select", { class: "form-select", name: "group", id: "id_group" }, groups.map(function (g) {
        return el("option", { value: String(g.id), selected: g.id === role.group, text: g.name });
      }));
      var sections = PRIVILEGES.map(function (s) {
        return el("div", { class: "col-md" }, [el("h3", { class: "card-title", text: s[0] })].concat(s[1].map(function (p) {
          return el("label", { class: "form-check" }, [
            el("input", { type: "checkbox", class: "form-check-input", name: p, checked: !!role[p] }),
            el("span", { class: "form-check-label", text: words(p) })]);
        })));
      });
      var priorities = PRIORITIES.map(function (p) {
        var options = [];
        for (var i = 1; i <= 10; ++i) options.push(el("option", { value: String(i), selected: role[p[0]] === i, text: String(i) }));
        return el("label", { class: "col-auto" }, [p[1], el("select", { class: "form-select", name: p[0] }, options)]);
      });
      var form = el("form", { id: "role-form" }, [
        errors,
        el("label", { class: "form-label", for: "id_name", text: "Name" }), name,
        el("label", { class: "form-label mt-2", for: "id_group", text: "Group" }), group,
        el("div", { class: "row mt-3" }, sections),
        el("div", { class: "row mt-3" }, priorities),
        el("button", { type: "submit", class: "btn btn-primary mt-3", id: "save", text: "Save" }),
      ]);
      form.addEventListener("submit", function (e) {
        e.preventDefault();
        var body = { name: name.value, group: Number(group.value) };
        PRIVILEGES.forEach(function (s) { s[1].forEach(function (p) { body[p] = form.elements[p].checked; }); });
        PRIORITIES.forEach(function (p) { body[p[0]] = Number(form.elements[p[0]].value); });
        var write = slug ? K.request("PATCH", api + "userroles/" + encodeURIComponent(slug) + "/", body)
                         : K.request("POST", api + "userroles/", body);
        write.then(function (reply) {
          if (reply.status === 200 || reply.status === 201) {
            window.location.assign(app.getAttribute("data-detail") + reply.body.slug + "/");
            return;
          }
          errors.textContent = "";
          K.errorTexts(reply.body).forEach(function (t) {
            errors.appendChild(el("div", { class: "alert alert-danger", role: "alert", text: t }));
          });
        });
      });
      show([el("div", { class: "page-header mb-3" }, [el("h2", { class: "page-title", text: slug ? "Edit user role" : "Add User Role" })]),
            el("div", { class: "card" }, [el("div", { class: "card-body" }, [form])])]);
    });
  }

  var view = app.getAttribute("data-view");
  if (view === "list") list();
  else editor(view === "edit" ? app.getAttribute("data-slug") : "");
})();
