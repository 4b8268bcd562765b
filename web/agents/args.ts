import type { InputSchema, PropertySchema } from "./tool";

// Checks an agent's arguments against a tool's schema. Answers the first refusal, written for
// the agent, or undefined when the arguments pass. Names are looked up as own members only, so
// "toString" or "__proto__" is as unknown as any other name.

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function checkValue(name: string, schema: PropertySchema, value: unknown): string | undefined {
  switch (schema.type) {
    case "string":
      if (typeof value !== "string") return `${name} must be a string.`;
      if (schema.enum && !schema.enum.includes(value)) return `${name} must be one of: ${schema.enum.join(", ")}.`;
      if (schema.minLength !== undefined && value.length < schema.minLength) return `${name} must not be empty.`;
      return undefined;
    case "integer":
    case "number": {
      const integer = schema.type === "integer";
      if (typeof value !== "number" || !Number.isFinite(value)) {
        return integer ? `${name} must be a whole number.` : `${name} must be a number.`;
      }
      if (integer && !Number.isInteger(value)) return `${name} must be a whole number.`;
      if (schema.minimum !== undefined && value < schema.minimum) return `${name} must be at least ${schema.minimum}.`;
      if (schema.maximum !== undefined && value > schema.maximum) return `${name} must be at most ${schema.maximum}.`;
      return undefined;
    }
    case "boolean":
      return typeof value === "boolean" ? undefined : `${name} must be true or false.`;
    case "array": {
      if (!Array.isArray(value)) return `${name} must be a list.`;
      const items = schema.items;
      if (!items) return undefined;
      for (const [index, item] of value.entries()) {
        const refusal = checkValue(`${name}[${index}]`, items, item);
        if (refusal !== undefined) return refusal;
      }
      return undefined;
    }
    case "object":
      return isObject(value) ? undefined : `${name} must be an object.`;
  }
}

export function checkArguments(schema: InputSchema, args: Record<string, unknown>): string | undefined {
  for (const name of schema.required ?? []) {
    if (!Object.hasOwn(args, name) || args[name] === undefined) return `The argument ${name} is required.`;
  }
  for (const name of Object.keys(args)) {
    if (!Object.hasOwn(schema.properties, name)) return `${name} is not an argument of this tool.`;
    const value = args[name];
    if (value === undefined) continue;
    const refusal = checkValue(name, schema.properties[name] as PropertySchema, value);
    if (refusal !== undefined) return refusal;
  }
  return undefined;
}

export { isObject };
