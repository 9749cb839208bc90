// Starts the interactive API viewer on the documentation page over the site's OpenAPI document.
(function () {
  "use strict";
  var el = document.getElementById("swagger-ui");
  if (!el || !window.SwaggerUIBundle) return;
  var csrf = document.cookie.split("; ").filter(function (c) { return c.indexOf("csrftoken=") === 0; });
  window.ui = window.SwaggerUIBundle({
    url: el.getAttribute("data-schema-url"),
    dom_id: "#swagger-ui",
    deepLinking: true,
    // Calls made from the viewer run in the user's session and carry its CSRF token.
    requestInterceptor: function (req) {
      if (csrf.length) req.headers["X-CSRFToken"] = decodeURIComponent(csrf[0].split("=")[1]);
      return req;
    }
  });
})();
