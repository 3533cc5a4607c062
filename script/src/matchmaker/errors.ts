// What can go wrong talking to the matchmaker and around it, and the text the user sees.

export type MatchmakerError =
  | { kind: "unconfigured" }
  | { kind: "device" }
  | { kind: "keychain"; message: string }
  | { kind: "check"; message: string }
  | { kind: "clipboard" }
  | { kind: "network"; message: string }
  | { kind: "status"; status: number; message: string }
  | { kind: "response"; message: string };

export function errorText(error: MatchmakerError): string {
  switch (error.kind) {
    case "unconfigured":
      return "No matchmaker is configured for this environment.";
    case "device":
      return "The device key is unavailable.";
    case "keychain":
    case "check":
      return error.message;
    case "clipboard":
      return "The group id could not be copied.";
    case "network":
      return "The matchmaker could not be reached: " + error.message;
    case "status":
      return "The matchmaker refused the request (" + error.status + "): " + error.message;
    case "response":
      return "The matchmaker answered something unexpected: " + error.message;
  }
}

export function response(message: string): MatchmakerError {
  return { kind: "response", message };
}
