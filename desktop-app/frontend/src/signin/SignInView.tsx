import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { account } from "../shared/bridge/commands";
import { on, Subscriptions } from "../shared/bridge/events";
import type { AuthStep } from "../shared/bridge/types";
import { resolvedLanguage } from "../shared/i18n/store";
import { BrowserWait } from "./BrowserWait";
import { CodeScreen } from "./CodeScreen";
import { DevicesScreen } from "./DevicesScreen";
import { errorSentence } from "./errorSentence";
import { Frame } from "./Frame";
import { NameScreen } from "./NameScreen";
import { PasswordScreen } from "./PasswordScreen";
import { stageForStep, welcome, type CodeFlow, type Stage } from "./stages";
import { WelcomeScreen } from "./WelcomeScreen";

// The sign-in screens while nobody is signed in. A sign-in itself is the shell's business: it
// leaves this view when `account-changed` brings a user.
export function SignInView({ accountError }: { accountError: string | null }) {
  const { i18n } = useTranslation();
  const [stage, setStage] = useState<Stage>(welcome);
  const [email, setEmail] = useState("");
  const [localError, setLocalError] = useState<string | null>(null);
  const [appleBusy, setAppleBusy] = useState(false);
  const appleAttempt = useRef(0);
  const live = useRef(true);

  const follow = useCallback((step: AuthStep | null | undefined) => {
    const next = stageForStep(step);
    if (next) setStage(next);
  }, []);

  const failOnFirst = useCallback(
    (failure: unknown) => {
      setLocalError(errorSentence(failure, i18n));
      setStage(welcome);
    },
    [i18n],
  );

  useEffect(() => {
    live.current = true;
    const subscriptions = new Subscriptions();
    subscriptions.add(
      on.authStep((step) => {
        if (!live.current) return;
        setLocalError(null);
        follow(step);
      }),
    );
    subscriptions.add(on.authError((failure) => live.current && failOnFirst(failure)));
    return () => {
      live.current = false;
      subscriptions.close();
    };
  }, [follow, failOnFirst]);

  const openCode = (address: string, flow: CodeFlow) =>
    setStage({ stage: "code", email: address, flowId: flow.flowId, resendAt: Date.now() + flow.resendAfterSeconds * 1000 });

  const google = () => {
    setLocalError(null);
    setStage({ stage: "browser", provider: "google" });
    account.google().then(
      (step) => live.current && follow(step),
      (failure) => live.current && failOnFirst(failure),
    );
  };

  const apple = () => {
    const attempt = ++appleAttempt.current;
    setAppleBusy(true);
    account.apple(resolvedLanguage(i18n)).then(
      (answer) => {
        if (!live.current || attempt !== appleAttempt.current) return;
        setAppleBusy(false);
        if (answer === "browser") {
          setLocalError(null);
          setStage({ stage: "browser", provider: "apple" });
        }
      },
      (failure) => {
        if (!live.current || attempt !== appleAttempt.current) return;
        setAppleBusy(false);
        failOnFirst(failure);
      },
    );
  };

  const back = () => setStage(welcome);

  switch (stage.stage) {
    case "welcome":
      return (
        <Frame compact={false}>
          <WelcomeScreen
            email={email}
            setEmail={setEmail}
            shownError={localError ?? accountError}
            appleBusy={appleBusy}
            onGoogle={google}
            onApple={apple}
            onCode={openCode}
          />
        </Frame>
      );
    case "browser":
      return (
        <Frame compact>
          <BrowserWait
            provider={stage.provider}
            onCancel={() => {
              account.cancelGoogle().catch(() => {});
              setStage(welcome);
            }}
          />
        </Frame>
      );
    case "code":
      return (
        <Frame compact onBack={back}>
          <CodeScreen
            stage={stage}
            onStep={follow}
            onRestarted={(flow) => setStage({ ...stage, flowId: flow.flowId })}
            onPassword={() => setStage({ stage: "password", email: stage.email })}
            onChangeEmail={back}
          />
        </Frame>
      );
    case "password":
      return (
        <Frame compact onBack={back}>
          <PasswordScreen email={stage.email} onStep={follow} onCode={openCode} />
        </Frame>
      );
    case "name":
      return (
        <Frame compact onBack={back}>
          <NameScreen stage={stage} onStep={follow} />
        </Frame>
      );
    case "devices":
      return (
        <Frame compact onBack={back}>
          <DevicesScreen stage={stage} onStep={follow} />
        </Frame>
      );
  }
}
