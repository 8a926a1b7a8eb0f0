// A click sends the field's text through the bridge and shows the answer as text, so
// that a driven test sees keys, a click and a command's round trip in one value.
const bridge = window.__TARLUME__;
const field = document.getElementById("name");
const out = document.getElementById("copied");

document.getElementById("copy").addEventListener("click", () => {
  bridge.invoke("echo", { text: field.value }).then(
    (answer) => { out.textContent = answer.text; },
    (error) => { out.textContent = "refused: " + error; });
});
