// Small DOM helpers. Every value from the agent goes in as text, never as markup.

export function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name === 'dataset') Object.assign(node.dataset, value);
    else if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function clear(node) {
  while (node.firstChild) node.firstChild.remove();
  return node;
}

let seq = 0;
export function uid(prefix) { seq += 1; return `${prefix}-${seq}`; }

const announcer = () => document.getElementById('announcer');
export function announce(text) {
  const node = announcer();
  if (!node) return;
  node.textContent = '';
  // A fresh text node makes screen readers read the same message twice in a row.
  setTimeout(() => { node.textContent = text; }, 30);
}

// kind: 'ok' | 'error' | 'info' | 'busy'; an empty text hides the message. Confirmations fade
// after a while so that they do not describe a state that has moved on; errors stay.
const MESSAGE_MS = 12000;
export function showMessage(container, kind, text, action) {
  clearTimeout(container.hideTimer);
  clear(container);
  container.className = 'msg';
  if (!text) return;
  container.classList.add('msg-' + kind);
  container.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  container.append(h('span', { text }));
  if (action) {
    const button = h('button', { type: 'button', class: 'btn btn-small btn-quiet msg-action', text: action.label });
    button.addEventListener('click', action.run);
    container.append(' ', button);
  }
  if (kind === 'ok' || kind === 'info') {
    container.hideTimer = setTimeout(() => { if (container.textContent === text) showMessage(container, '', ''); }, MESSAGE_MS);
  }
}

// Runs fn while the button shows a busy state; returns fn's result.
export async function busy(button, label, fn) {
  const old = button.textContent;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  if (label) button.textContent = label;
  try {
    return await fn();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
    button.textContent = old;
  }
}

export function describeError(action, err) {
  return `${action}: ${err && err.message ? err.message : String(err)}`;
}
