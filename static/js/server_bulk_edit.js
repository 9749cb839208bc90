// Posts the bulk edit of the listed servers and shows its reply above the form.
(function () {
  const form = document.getElementById("bulk-edit-form");
  const reply = document.getElementById("bulk-edit-reply");
  if (!form || !reply) return;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const answer = await fetch(form.action, { method: "POST", body: new FormData(form), credentials: "same-origin" });
    let data = { status: 0, message: "The server did not answer." };
    try { data = await answer.json(); } catch (e) { /* not JSON: keep the failure text */ }
    reply.textContent = data.message;
    reply.classList.remove("d-none", "alert-success", "alert-warning", "alert-danger");
    reply.classList.add(data.status === 1 ? "alert-success" : data.status === -1 ? "alert-warning" : "alert-danger");
  });
})();
