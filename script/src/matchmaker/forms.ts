// Text forms of identifiers, keys and addresses, each with the message its check gives. A
// check answers null when the text passes, else the message.

const BASE64URL = /^[A-Za-z0-9_-]*$/;

function base64urlForm(length: number, message: string): (text: string) => string | null {
  return (text) => (text.length === length && BASE64URL.test(text) ? null : message);
}

export const checkGroupId = base64urlForm(22, "the group id is not 16 base64 bytes");
export const checkDeviceKey = base64urlForm(43, "the device key is not 32 base64 bytes");
export const checkAuthorityKey = base64urlForm(43, "the authority key is not 32 base64 bytes");
export const checkPassphraseCheck = base64urlForm(43, "the passphrase check is not 32 base64 bytes");
export const checkSignature = base64urlForm(86, "the group signature is not 64 base64 bytes");

export function checkEndpointId(text: string): string | null {
  return text.length > 0 && !/\s/.test(text) ? null : "the endpoint id is empty or carries whitespace";
}

const PORT = /^[0-9]{1,5}$/;
const BRACKETED_HOST = /^[A-Za-z0-9:.%_-]+$/;
const IPV4 = /^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$/;

function validHost(host: string): boolean {
  if (host.startsWith("[")) {
    return host.endsWith("]") && host.length > 2 && BRACKETED_HOST.test(host.slice(1, -1));
  }
  const parts = IPV4.exec(host);
  return parts !== null && parts.slice(1).every((part) => Number(part) <= 255);
}

// A socket address: an IPv4 address or a bracketed IPv6 address, ":" and a port.
export function checkAddress(text: string): string | null {
  const colon = text.lastIndexOf(":");
  if (colon <= 0) {
    return "the address carries no port";
  }
  const port = text.slice(colon + 1);
  const portValid = PORT.test(port) && Number(port) <= 65535;
  return portValid && validHost(text.slice(0, colon)) ? null : "the address is not a socket address";
}

export const PASSPHRASE_MIN_CHARACTERS = 12;

// Counted in code points, so a character outside the basic plane counts once.
export function checkPassphrase(text: string): string | null {
  return Array.from(text).length >= PASSPHRASE_MIN_CHARACTERS ? null : "the passphrase needs at least 12 characters";
}
