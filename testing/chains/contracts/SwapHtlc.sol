// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

interface IERC20 {
    function transferFrom(address from, address to, uint256 amount) external returns (bool);
    function transfer(address to, uint256 amount) external returns (bool);
}

// Hashed-timelock swaps of ether or a token, locked to a SHA-256 hash so the
// same secret opens the leg on the other chain. A swap is named by the hash
// of its terms: chain id, this contract, sender, recipient, token, amount,
// hash and deadline, each as one word.
contract SwapHtlc {
    enum State { None, Locked, Claimed, Refunded }

    struct Swap {
        address sender;
        address recipient;
        address token;
        uint256 amount;
        bytes32 hash;
        uint64 deadline;
        State state;
    }

    mapping(bytes32 => Swap) public swaps;

    event Locked(bytes32 indexed id, address indexed sender, address indexed recipient);
    event Claimed(bytes32 indexed id, bytes32 preimage);
    event Refunded(bytes32 indexed id);

    function lock(address recipient, address token, uint256 amount, bytes32 hash, uint64 deadline) external payable returns (bytes32 id) {
        require(amount > 0, "amount is zero");
        require(deadline > block.timestamp, "deadline passed");
        if (token == address(0)) {
            require(msg.value == amount, "value differs from amount");
        } else {
            require(msg.value == 0, "ether sent with a token lock");
            require(IERC20(token).transferFrom(msg.sender, address(this), amount), "token transfer failed");
        }
        id = keccak256(abi.encode(block.chainid, address(this), msg.sender, recipient, token, amount, hash, deadline));
        require(swaps[id].state == State.None, "swap exists");
        swaps[id] = Swap(msg.sender, recipient, token, amount, hash, deadline, State.Locked);
        emit Locked(id, msg.sender, recipient);
    }

    function claim(bytes32 id, bytes32 preimage) external {
        Swap storage s = swaps[id];
        require(s.state == State.Locked, "not locked");
        require(sha256(abi.encodePacked(preimage)) == s.hash, "wrong preimage");
        s.state = State.Claimed;
        pay(s.token, s.recipient, s.amount);
        emit Claimed(id, preimage);
    }

    function refund(bytes32 id) external {
        Swap storage s = swaps[id];
        require(s.state == State.Locked, "not locked");
        require(block.timestamp >= s.deadline, "too early");
        s.state = State.Refunded;
        pay(s.token, s.sender, s.amount);
        emit Refunded(id);
    }

    function pay(address token, address to, uint256 amount) private {
        if (token == address(0)) {
            (bool ok, ) = to.call{value: amount}("");
            require(ok, "ether transfer failed");
        } else {
            require(IERC20(token).transfer(to, amount), "token transfer failed");
        }
    }
}
