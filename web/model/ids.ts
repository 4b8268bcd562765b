// Checks of the ids the window is handed from outside (agents' arguments, paths). Each answers
// the refusal text naming the argument, or undefined when the id is well formed.

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TEMPLATE = /^[a-z0-9-]{1,64}$/;

export function isEntityId(value: string): boolean {
  return UUID.test(value);
}

export function checkEntityId(name: string, value: string): string | undefined {
  return isEntityId(value)
    ? undefined
    : `${name} must be a lowercase UUID, such as 3f0c2a9e-6b1d-4c7e-9a2b-1d4e5f6a7b8c.`;
}

export function checkTemplateId(name: string, value: string): string | undefined {
  return TEMPLATE.test(value)
    ? undefined
    : `${name} must be a template id: 1 to 64 lowercase letters, digits and hyphens, such as character.`;
}
