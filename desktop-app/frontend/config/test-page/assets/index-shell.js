// Stands in for the front-end until it lands: shows the mark and the window's title.
const root = document.getElementById("root");
const logo = document.createElement("img");
logo.src = "/logo.svg";
logo.alt = "";
const title = document.createElement("h1");
title.textContent = "Quorvel VPN";
root.replaceChildren(logo, title);
