import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Icon, type IconName } from "../shared/icons/Icon";

export interface RuleListProps {
  name: "domains" | "ip_ranges";
  heading: string;
  placeholder: string;
  invalidText: string;
  symbol: IconName;
  rules: readonly string[];
  clean: (input: string) => string | null;
  busy: boolean;
  save: (rules: string[]) => void;
}

// A list of typed rules: one line per rule with its remove button, and a field that adds the
// cleaned rule (or marks itself invalid and sends nothing).
export function RuleList({ name, heading, placeholder, invalidText, symbol, rules, clean, busy, save }: RuleListProps) {
  const { t } = useTranslation("system");
  const [input, setInput] = useState("");
  const [invalid, setInvalid] = useState(false);
  const add = () => {
    if (busy || input.trim() === "") return;
    const rule = clean(input);
    if (rule === null) {
      setInvalid(true);
      return;
    }
    if (!rules.includes(rule)) save([...rules, rule]);
    setInput("");
  };
  const errorId = `rule-invalid-${name}`;
  return (
    <div data-rules={name} className="flex flex-col gap-2">
      <h3 className="text-sm font-semibold">
        {heading} ({rules.length})
      </h3>
      {rules.map((rule, index) => (
        <div key={`${index}:${rule}`} data-rule={rule} className="flex items-center gap-2 rounded-lg border border-line px-3 py-1.5">
          <Icon name={symbol} className="shrink-0 text-faint" />
          <span className="min-w-0 flex-1 truncate font-mono text-sm">{rule}</span>
          <button
            type="button"
            aria-label={t("remove", { item: rule })}
            title={t("remove", { item: rule })}
            disabled={busy}
            onClick={() => save(rules.filter((other) => other !== rule))}
            className="qv-press rounded p-1 text-faint hover:bg-hover disabled:opacity-50"
          >
            <Icon name="x" />
          </button>
        </div>
      ))}
      <div className="flex gap-2">
        <input
          value={input}
          spellCheck={false}
          placeholder={placeholder}
          aria-label={heading}
          aria-invalid={invalid}
          aria-describedby={invalid ? errorId : undefined}
          onChange={(event) => {
            setInput(event.target.value);
            setInvalid(false);
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter") add();
          }}
          className={`min-w-0 flex-1 rounded-lg border bg-field px-3 py-1.5 text-sm outline-none ${invalid ? "border-red-500" : "border-line"}`}
        />
        <button
          type="button"
          disabled={busy || input.trim() === ""}
          onClick={add}
          className="qv-press flex items-center gap-1 rounded-lg bg-primary-500 px-3 py-1.5 text-sm font-semibold text-white disabled:opacity-50"
        >
          <Icon name="plus" />
          {t("add")}
        </button>
      </div>
      {/* The line's room is kept while it is empty: the fields below stay in place. */}
      <div className="min-h-4">
        {invalid && (
          <p id={errorId} className="text-xs text-red-600 dark:text-red-400">
            {invalidText}
          </p>
        )}
      </div>
    </div>
  );
}
