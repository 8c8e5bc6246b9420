// Shown until the front end is built into the shell.
document.getElementById("root").textContent = "Quorvel Nimbrel";
