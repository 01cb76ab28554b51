import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { account } from "../shared/bridge/commands";
import { authRefusalOf } from "../shared/bridge/readers";
import type { AuthStep } from "../shared/bridge/types";
import { resolvedLanguage } from "../shared/i18n/store";
import { AlertLine, FieldCard, LinkButton, PrimaryButton, TextField, TitleBlock } from "./parts";
import { codeInput, resendSeconds, type CodeFlow, type Stage } from "./stages";
import { useRunner } from "./useRunner";

type CodeStage = Extract<Stage, { stage: "code" }>;

const isExpired = (failure: unknown) => authRefusalOf(failure)?.code === "CODE_EXPIRED";
// The service took the code, but the keyring refused to keep the sign-in: the flow is used up.
const isKeyringRefusal = (failure: unknown) => String(authRefusalOf(failure)?.code ?? "").startsWith("KEYRING_");

export function CodeScreen(props: {
  stage: CodeStage;
  onStep: (step: AuthStep) => void;
  onRestarted: (flow: CodeFlow) => void;
  onPassword: () => void;
  onChangeEmail: () => void;
}) {
  const { t, i18n } = useTranslation("auth");
  const runner = useRunner();
  const [code, setCode] = useState("");
  const [notice, setNotice] = useState<string | null>(null);
  const [resendAt, setResendAt] = useState(props.stage.resendAt);
  // A used-up flow takes no resend: "Send a new code" starts a new flow, without waiting.
  const [usedUp, setUsedUp] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const { email, flowId } = props.stage;

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const verify = (digits: string) =>
    runner.run(
      () => account.emailVerify(flowId, digits),
      props.onStep,
      (failure) => {
        if (authRefusalOf(failure)) setCode("");
        if (isKeyringRefusal(failure)) {
          setUsedUp(true);
          setResendAt(0);
        }
        if (!isExpired(failure)) return false;
        setNotice(null);
        runner.setProblem(t("codeExpiredClick", { button: t("resend") }));
        return true;
      },
    );

  const type = (typed: string) => {
    const digits = codeInput(typed);
    const changed = digits !== code;
    setCode(digits);
    if (changed && digits.length === 6) verify(digits);
  };

  const resend = () => {
    const language = resolvedLanguage(i18n);
    runner.run(
      async () => {
        if (usedUp) return { flow: await account.emailStart(email, language), restarted: true };
        try {
          return { flow: await account.emailResend(flowId, language), restarted: false };
        } catch (failure) {
          if (!isExpired(failure)) throw failure;
          return { flow: await account.emailStart(email, language), restarted: true };
        }
      },
      ({ flow, restarted }) => {
        if (restarted) props.onRestarted(flow);
        setUsedUp(false);
        const at = Date.now();
        setNow(at);
        setResendAt(at + flow.resendAfterSeconds * 1000);
        setNotice(restarted ? t("codeResentTo", { email }) : t("codeResent"));
        setCode("");
        // The resend link turns itself off: the new code is typed where the old one was.
        document.getElementById("signin-code")?.focus();
      },
    );
  };

  const seconds = resendSeconds(resendAt, now);
  return (
    <div className="flex flex-col gap-4" data-stage="code">
      <TitleBlock title={t("codeTitle")} body={t("codeBody", { email })} />
      <AlertLine message={runner.problem} />
      {!runner.problem && notice && (
        <p role="status" className="text-center text-sm text-[#42D47D]">
          {notice}
        </p>
      )}
      <FieldCard>
        <TextField
          id="signin-code"
          label={t("codeLabel")}
          value={code}
          onChange={type}
          autoFocus
          inputMode="numeric"
          autoComplete="one-time-code"
          className="text-center text-[22px] font-bold tracking-[0.5em]"
        />
      </FieldCard>
      <PrimaryButton label={t("continue")} busy={runner.busy} disabled={code.length !== 6} onClick={() => verify(code)} />
      <p className="text-center text-xs text-white/55">{t("codeSpam")}</p>
      <LinkButton
        label={seconds > 0 ? t("resendIn", { seconds }) : t("resend")}
        onClick={resend}
        disabled={seconds > 0 || runner.busy}
        busy={runner.busy}
      />
      <div className="flex flex-col gap-1 border-t border-white/10 pt-3">
        <LinkButton label={t("usePassword")} onClick={props.onPassword} />
        <LinkButton label={t("changeEmail")} onClick={props.onChangeEmail} />
      </div>
    </div>
  );
}
