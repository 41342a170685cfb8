// Rules for section and key names that the INI file can hold and read back unchanged.

export const NAME_MAX = 63;
export const VALUE_MAX = 255;

export function checkName(kind, name, existing = []) {
  if (!name) return `The ${kind} name is empty.`;
  if (name !== name.trim()) return `The ${kind} name must not start or end with a blank.`;
  if (name.length > NAME_MAX) return `The ${kind} name is longer than ${NAME_MAX} characters.`;
  if (/[\r\n\]\[=]/.test(name)) return `The ${kind} name must not contain [, ], = or a line break.`;
  if (/^[;#]/.test(name)) return `The ${kind} name must not start with ; or #.`;
  const lower = name.toLowerCase();
  if (existing.some((n) => n.toLowerCase() === lower)) return `A ${kind} called "${name}" already exists.`;
  return '';
}

export function checkValue(value) {
  if (/[\r\n]/.test(value)) return 'A value must fit on one line.';
  if (value.length > VALUE_MAX) return `A value longer than ${VALUE_MAX} characters cannot be read back in full.`;
  return '';
}

// Keys whose values are passwords, password hashes or tokens are shown masked. The agent serves its
// own list (GET /protected_settings, "SecretKeys"): "*End" matches keys ending in "End", other patterns
// the whole key, any letter case. Until it has arrived no key counts as secret (the agent masks anyway).
let secretPatterns = [];
export function setSecretKeyPatterns(list) {
  secretPatterns = (Array.isArray(list) ? list : []).filter((p) => typeof p === 'string' && p !== '' && p !== '*')
    .map((p) => p.toLowerCase());
}
export function isSecretKey(key) {
  const k = String(key).trim().toLowerCase();
  return secretPatterns.some((p) => (p.startsWith('*') ? k.endsWith(p.slice(1)) : k === p));
}

// Reader sections listed in [ZELKs], in file order; an empty or missing list means the single reader [ZELK].
export function readerSections(config) {
  const list = config.ZELKs ?? findSection(config, 'ZELKs');
  const names = list ? Object.values(list).filter((v) => v !== '') : [];
  return names.length ? names : ['ZELK'];
}

export function findSection(config, name) {
  const lower = name.toLowerCase();
  const key = Object.keys(config).find((k) => k.toLowerCase() === lower);
  return key === undefined ? undefined : config[key];
}

export function findSectionName(config, name) {
  const lower = name.toLowerCase();
  return Object.keys(config).find((k) => k.toLowerCase() === lower);
}
